// One request as the route handlers see it, and their answer. Independent of the HTTP library.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "blob.hpp"
#include "query_string.hpp"
#include "store.hpp"

namespace mirava::sandbox {

using Json = nlohmann::ordered_json;

enum class Service { Portal, Intake };

struct UploadedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  BlobPtr data;
};

struct Call {
  Service service = Service::Portal;
  std::string method;
  std::string path;       // percent-decoded
  std::string raw_query;  // as sent, without "?"
  QueryString query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string base_url;  // the scheme, "://" and the Host the client used
  std::string body;      // for bodies that are not multipart
  std::vector<UploadedPart> parts;
  bool multipart = false;
  std::vector<std::string> captures;  // the route pattern's groups
  const Account* account = nullptr;   // set for routes that need a token

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string content_type;
  BlobPtr body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(int status, const Json& body);
Reply detail_reply(int status, const std::string& detail);
Reply text_reply(int status, std::string body, std::string content_type);
Reply blob_reply(BlobPtr body, std::string content_type);

struct Route {
  std::string method;
  std::regex pattern;  // matched against the whole decoded path
  bool needs_token = true;
  std::function<Reply(Call&)> handle;
};

class Router {
 public:
  void add(std::string method, const std::string& pattern, bool needs_token,
           std::function<Reply(Call&)> handle);
  // The route for the call, with `captures` filled; nullptr when none matches.
  // `path_known` tells whether some route matches the path, perhaps for another method.
  const Route* find(Call& call, bool& path_known) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace mirava::sandbox
