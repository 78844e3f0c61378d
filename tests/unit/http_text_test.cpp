// The pure text helpers of the HTTP layer: addresses, parameters, fields and failure texts.

#include <gtest/gtest.h>

#include <string>

#include "errors.hpp"
#include "helpers/records.hpp"
#include "net/file_body.hpp"
#include "net/http.hpp"
#include "net/multiplex.hpp"

namespace mirava::http {
namespace {

TEST(HttpTwoReads, OnlyALibcurlWithoutTheKnownStreamFaultsOrTheSettingTurnsThemOn) {
  struct Case {
    const char* setting;
    unsigned version;
    bool on;
  };
  const Case cases[] = {
      {"", 0x075801, false},    {"", 0x080601, false},   {"", 0x080700, true},
      {"", 0x080e01, true},     {"on", 0x075801, true},  {"off", 0x080e01, false},
      {"yes", 0x075801, false}, {"ON", 0x075801, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http2_reads(c.setting, c.version), c.on) << c.setting << " " << std::hex << c.version;
}

// Only the downloads' own temporary names stay out of a post; every other name the server may
// store, hidden-looking ones included, is an attachment.
TEST(DownloadTemporaryName, IsExactlyTheDownloadsOwnPattern) {
  const std::pair<const char*, bool> cases[] = {
      {".0123456789abcdef0123456789abcdef.part", true},
      {".photo.jpg", false},
      {".0123456789abcdef0123456789abcde.part", false},    // 31 digits
      {".0123456789abcdef0123456789abcdef0.part", false},  // 33 digits
      {".0123456789ABCDEF0123456789abcdef.part", false},   // not ours: upper case
      {"0123456789abcdef0123456789abcdef.part", false},
      {".0123456789abcdef0123456789abcdef.jpg", false},
      {".part", false},
      {"", false},
  };
  for (const auto& [name, temporary] : cases)
    EXPECT_EQ(http::is_download_temporary_name(name), temporary) << name;
}

TEST(HttpRedactUserinfo, HidesPasswordsAndLoneUserNamesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host.org/api/v2/", "https://user:***@host.org/api/v2/"},
      {"http://user:p@ss:w@host:8080?x=a@b", "http://user:***@host:8080?x=a@b"},
      {"https://token@host.org/a", "https://***@host.org/a"},
      {"https://user:@host.org", "https://user:***@host.org"},
      // An "@" after the authority is not user information.
      {"https://host.org/a@b?c=d@e#f@g", "https://host.org/a@b?c=d@e#f@g"},
      {"https://host.org", "https://host.org"},
      {"not an address user:pw@host", "not an address user:pw@host"},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(redact_userinfo(url), expected) << url;
}

TEST(HttpRedactAddresses, HidesUserInformationInEveryAddressOfAText) {
  const std::pair<std::string, std::string> cases[] = {
      {"503 Server Error: x for url: https://u:pw@h.org/a?b=c@d",
       "503 Server Error: x for url: https://u:***@h.org/a?b=c@d"},
      {"from `http://pw@a.org/x` to \"https://u:p@b.org\" and ftp://c.org/@d",
       "from `http://***@a.org/x` to \"https://u:***@b.org\" and ftp://c.org/@d"},
      {"https://a:1@x https://b:2@y\nhttps://c:3@z",
       "https://a:***@x https://b:***@y\nhttps://c:***@z"},
      {"no address: user:pw@host, ://odd@x", "no address: user:pw@host, ://odd@x"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(redact_addresses(text), expected) << text;
  // Whatever a failure says, it says it without the password.
  EXPECT_STREQ(Failure("for url: https://me:hunter2@h.org/").what(),
               "for url: https://me:***@h.org/");
}

TEST(HttpLoopback, OnlyThisMachinesNames) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.254", "[::1]"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.",
                           "127.example.org", "localhost.example.org", "10.0.0.1", "[::2]", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(HttpAddParams, AppendsEncodedParamsToAnyQuery) {
  struct Case {
    std::string url;
    Fields params;
    std::string expected;
  };
  const Case cases[] = {
      {"https://x.org/api/v2/assets/", {}, "https://x.org/api/v2/assets/"},
      {"https://x.org/a/", {{"format", "json"}}, "https://x.org/a/?format=json"},
      {"https://x.org/a/?page=2", {{"format", "json"}}, "https://x.org/a/?page=2&format=json"},
      {"https://x.org/a/?", {{"a", "1"}}, "https://x.org/a/?a=1"},
      {"https://x.org/a/?x=1&", {{"a", "1"}}, "https://x.org/a/?x=1&a=1"},
      {"https://x.org/a/#top", {{"a", "1"}}, "https://x.org/a/?a=1#top"},
      // Repeated names are kept, in order.
      {"https://x.org/a", {{"k", "1"}, {"k", "2"}}, "https://x.org/a?k=1&k=2"},
      // Only RFC 3986 unreserved characters stay; a space is %20, never "+".
      {"https://x.org/a",
       {{"query", R"({"_uuid": {"$in": ["a-b"]}})"}},
       "https://x.org/a?query=%7B%22_uuid%22%3A%20%7B%22%24in%22%3A%20%5B%22a-b%22%5D%7D%7D"},
      {"https://x.org/a", {{"a b&c", "x=y+z/~._-"}}, "https://x.org/a?a%20b%26c=x%3Dy%2Bz%2F~._-"},
      {"https://x.org/a", {{"name", "é"}, {"empty", ""}}, "https://x.org/a?name=%C3%A9&empty="},
  };
  for (const Case& c : cases)
    EXPECT_EQ(add_params(c.url, c.params), c.expected) << c.url;
}

TEST(HttpEncodeUrl, EncodesOnlyWhatAnAddressCannotCarry) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      // Reserved characters and existing escapes stand as they are.
      {"https://x.org/api/v2/assets/?format=json&limit=30&start=0#f",
       "https://x.org/api/v2/assets/?format=json&limit=30&start=0#f"},
      {"https://x.org/a%2Fb/?q=%7B%22a%22%7D", "https://x.org/a%2Fb/?q=%7B%22a%22%7D"},
      {"https://u:p@x.org:8443/a;b,c!$'()*+=@:[]~", "https://u:p@x.org:8443/a;b,c!$'()*+=@:[]~"},
      // Characters an address cannot carry.
      {"https://x.org/a b", "https://x.org/a%20b"},
      {R"(https://x.org/?q={"a": "<b>"})", "https://x.org/?q=%7B%22a%22:%20%22%3Cb%3E%22%7D"},
      {"https://x.org/|\\^`", "https://x.org/%7C%5C%5E%60"},
      {"https://x.org/São Tomé", "https://x.org/S%C3%A3o%20Tom%C3%A9"},
      {"https://x.org/\t\x7f\x01", "https://x.org/%09%7F%01"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_url(c.url), c.expected) << c.url;
  // Encoding twice changes nothing: "%" itself is never encoded.
  for (const Case& c : cases)
    EXPECT_EQ(encode_url(c.expected), c.expected);
}

TEST(HttpToFields, KeepsTextsAndWritesOtherValuesAsJson) {
  const json object = json::parse(
      R"({"format": "json", "limit": 30, "ratio": 0.5, "flag": true, "none": null,
          "fields": ["_id", "_uuid"], "query": {"a": "é"}, "empty": ""})");
  const Fields expected = {
      {"format", "json"},        {"limit", "30"},  {"ratio", "0.5"},
      {"flag", "true"},          {"none", "null"}, {"fields", R"(["_id","_uuid"])"},
      {"query", R"({"a":"é"})"}, {"empty", ""},
  };
  EXPECT_EQ(to_fields(object), expected);
  EXPECT_TRUE(to_fields(json::object()).empty());
  EXPECT_THROW(to_fields(json::array({1, 2})), Failure);
}

TEST(HttpStatusFailureText, NamesStatusKindReasonAndAddress) {
  struct Case {
    long status;
    std::string reason;
    std::string expected;
  };
  const std::string url = "https://x.org/api/v2/assets/?format=json";
  const Case cases[] = {
      {400, "Bad Request", "400 Client Error: Bad Request for url: " + url},
      {404, "Not Found", "404 Client Error: Not Found for url: " + url},
      {499, "", "499 Client Error:  for url: " + url},
      {500, "Internal Server Error", "500 Server Error: Internal Server Error for url: " + url},
      {599, "Odd", "599 Server Error: Odd for url: " + url},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_failure_text(c.status, c.reason, url), c.expected);
}

TEST(HttpParseJson, ReadsJsonAndNamesTheAddressWhenNot) {
  Response response;
  response.status = 200;
  response.url = "https://x.org/api/v2/assets/a1/";
  response.body = R"({"b": 1, "a": [true]})";
  const json parsed = parse_json(response);
  EXPECT_EQ(parsed.begin().key(), "b");  // member order is kept
  EXPECT_EQ(parsed["a"][0], true);

  response.body = "<html>Sign in</html>";
  try {
    parse_json(response);
    FAIL() << "HTML was taken for JSON";
  } catch (const Failure& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find(response.url), std::string::npos) << text;
    EXPECT_NE(text.find("not JSON"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace mirava::http
