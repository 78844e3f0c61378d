// The HTTP layer against a local wire-level server: what goes out, what comes back, and how
// it behaves when the server or the network misbehaves.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "helpers/records.hpp"
#include "http_wire_server.hpp"
#include "net/http.hpp"
#include "net/in_flight.hpp"

namespace mirava {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::reply;
using test::WireConnection;
using test::WireRequest;
using test::WireServer;

// Seeds a Mersenne Twister with `seed` and keeps the low byte of each draw, so a test gets the
// same content on every run. That content includes zero, CR and LF bytes, so a body handled as
// text or cut at a NUL byte would no longer compare equal to it.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(engine() & 0xFF);
  return bytes;
}

// Reads in binary mode so the comparison with what was sent covers every byte, CR and NUL
// included. A file that cannot be opened gives an empty string rather than an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh temporary folder, a capture of standard error and a copy of http::Limits
// wired to the fixture's cancel token. Tests adjust those limits through change_limits before
// sending and read back what the client printed through error_lines.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy variables are taken out of the environment so that no proxy setting of the machine
    // running the tests sits between the client and the local wire server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
    // A 1 ms first backoff keeps retry tests fast. The retry lines expected below read "in 0.001
    // s" and then "in 0.002 s", so each wait doubles from this value.
    limits_.first_backoff = 1ms;
    // Every call made with limits_ sees this token, so a server handler that calls
    // cancel_->cancel() interrupts the call in progress and any later one.
    limits_.cancel = cancel_;
    // mkdtemp overwrites the trailing XXXXXX in place, so it is handed the string's own writable
    // buffer. A null return stops the test before the folder is used.
    std::string pattern = (fs::temp_directory_path() / "mirava-http-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Standard error is pointed at errors_ so that retry and give-up lines can be checked. The
    // previous buffer is kept for TearDown.
    saved_cerr_ = std::cerr.rdbuf(errors_.rdbuf());
  }

  void TearDown() override {
    // cerr is pointed back before the fixture, and errors_ with it, goes away, so later output
    // does not land in a destroyed stream.
    std::cerr.rdbuf(saved_cerr_);
    fs::remove_all(folder_);
  }

  // The change edits limits_ in place, so the cancel token and backoff set in SetUp stay unless
  // the change overwrites them.
  void change_limits(const std::function<void(http::Limits&)>& change) { change(limits_); }

  // Splits the captured standard error into lines. Nothing printed gives an empty vector, which
  // tests use to assert that a call stayed silent.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(errors_.str());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // Sorted so comparisons do not depend on directory order. Download tests expect either exactly
  // the named file or nothing, so any partial or leftover file from an attempt shows up here.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
  std::ostringstream errors_;
  http::Limits limits_;
  // The run's token, as a run hands it to every call in its limits.
  std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();

 private:
  std::streambuf* saved_cerr_ = nullptr;
};

// --- What goes out ---------------------------------------------------------------------

TEST_F(HttpClient, JsonBodyIsPostedWithItsContentType) {
  // The handler sees each parsed request and answers through the connection. server.requests()
  // keeps every request received, in order, for the checks afterwards.
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(201, "Created", R"({"uid": "a1"})"));
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url("/api/v2/assets/");
  request.headers = {{"Authorization", "Token secret"}};
  // The non-ASCII letters show that a JSON body goes out byte for byte as given, which the
  // comparison with sent.body below checks.
  request.json_body = R"({"name": "Été", "asset_type": "survey"})";

  const http::Response response = http::send(request, limits_);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.url, server.url("/api/v2/assets/"));
  EXPECT_EQ(parse_json(response)["uid"], "a1");
  const WireRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v2/assets/");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Token secret");
  EXPECT_EQ(sent.body, *request.json_body);
  // A call answered at once prints nothing on standard error.
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(HttpClient, FormFieldsAreSentInOrderAndEncoded) {
  WireServer server(
      [](const WireRequest&, WireConnection& connection) { connection.send(reply(200, "OK")); });
  http::Request request;
  request.method = "PATCH";
  request.url = server.url("/bulk/");
  // Fields go out in the order given. The expected body shows spaces as %20 rather than '+', é as
  // its UTF-8 bytes %C3%A9, and '~' left as is. '&' and '=' inside a value are escaped so they
  // cannot split a field.
  request.form = http::Fields{{"payload", R"({"a": 1})"}, {"name", "a b"}, {"z", "x&y=é~"}};
  http::send(request, limits_);

  // A caller's Content-Type replaces the default instead of being sent alongside it; the count
  // below checks that only one such header goes out.
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.form = http::Fields{{"only", "1"}};
  http::send(request, limits_);

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "payload=%7B%22a%22%3A%201%7D&name=a%20b&z=x%26y%3D%C3%A9~");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(std::count_if(sent[1].headers.begin(), sent[1].headers.end(),
                          [](const auto& h) { return h.first == "Content-Type"; }),
            1);
  EXPECT_EQ(sent[1].body, "only=1");
}

TEST_F(HttpClient, AddressIsSentAsItStandsWithParamsAndOrderedHeaders) {
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(204, "No Content"));
  });
  http::Request request;
  request.method = "DELETE";
  // The expected target shows that the existing escape %2F is kept while the braces and the space
  // are encoded. params are appended after the query already in the address, joined with '&' and
  // kept in the order given.
  request.url = server.url("/a%2Fb/{x} y?q=1");
  request.params = {{"fields", R"(["_id", "é"])"}, {"limit", "2"}};
  request.headers = {{"X-First", "1"}, {"Authorization", "Token t"}, {"X-Empty", ""}};

  EXPECT_EQ(http::send(request, limits_).status, 204);

  const WireRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.target, "/a%2Fb/%7Bx%7D%20y?q=1&fields=%5B%22_id%22%2C%20%22%C3%A9%22%5D&limit=2");
  // Headers go out in the caller's order, checked by their positions in the raw request head.
  EXPECT_LT(sent.head.find("X-First: 1"), sent.head.find("Authorization: Token t"));
  // A header with an empty value is still sent, not dropped.
  EXPECT_TRUE(sent.has_header("X-Empty"));
  EXPECT_EQ(sent.header("X-Empty"), "");
  EXPECT_TRUE(sent.body.empty());
}

TEST_F(HttpClient, MultipartPartsCarryNoContentTypeAndExactDispositions) {
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(201, "Created"));
  });
  // 300 KiB of seeded random bytes, so every byte value has to cross the wire unchanged inside a
  // file part.
  const std::string photo = random_bytes(300 * 1024, 7);
  {
    std::ofstream out(folder_ / "photo.jpg", std::ios::binary);
    out << photo;
  }
  http::Request request;
  request.method = "POST";
  request.url = server.url("/api/v1/submissions");
  // As the connection test at the end shows, a request with own_connection does not reuse the
  // connection that plain reads share.
  request.own_connection = true;
  // The first part carries its content inline. The second has empty inline content and a path, so
  // its bytes come from the file. Its name and filename contain double quotes and non-ASCII
  // letters.
  request.multipart = {
      {"xml_submission_file", "0b7d3c1e-uuid", "<data id=\"x\"/>", {}},
      {"São \"Tomé\".jpg", "São \"Tomé\".jpg", "", folder_ / "photo.jpg"},
  };

  EXPECT_EQ(http::send(request, limits_).status, 201);

  const WireRequest sent = server.requests().at(0);
  const std::string content_type = sent.header("Content-Type");
  // The client picks the boundary, so the test reads it back from Content-Type; rfind with
  // position 0 tests for the prefix.
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(content_type.rfind(prefix, 0), 0u) << content_type;
  const std::string boundary = content_type.substr(prefix.size());
  // The expected head has no Content-Type line inside either part, double quotes in names become
  // %22, and non-ASCII letters stay raw.
  const std::string head =
      "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"xml_submission_file\"; filename=\"0b7d3c1e-uuid\""
      "\r\n\r\n<data id=\"x\"/>\r\n--" +
      boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"São %22Tomé%22.jpg\"; "
      "filename=\"São %22Tomé%22.jpg\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(sent.body.substr(0, head.size()), head);
  // The sizes are compared first, and EXPECT_TRUE with == is used rather than EXPECT_EQ, so a
  // mismatch reports lengths instead of printing two 300 KiB strings.
  EXPECT_EQ(sent.body.size(), head.size() + photo.size() + tail.size());
  EXPECT_TRUE(sent.body == head + photo + tail) << "the file's bytes differ on the wire";
  // Content-Length equals the exact body size, so the client knows the full multipart length, file
  // bytes included, before it sends.
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
}

TEST_F(HttpClient, MultipartFileThatCannotBeReadFailsBeforeSending) {
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(201, "Created"));
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url("/api/v1/submissions");
  request.multipart = {{"a.jpg", "a.jpg", "", folder_ / "missing.jpg"}};

  try {
    http::send(request, limits_);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("missing.jpg"), std::string::npos) << failure.what();
  }
  // The unreadable file is found before any byte goes out, so the server records no request.
  EXPECT_TRUE(server.requests().empty());
}

// The body as it would be without its boundary, which each attempt draws anew.
std::string without_boundary(const WireRequest& request) {
  // The boundary is taken as everything after the first '=' in Content-Type, matching the
  // "multipart/form-data; boundary=" form checked above. Every occurrence is erased, so two
  // attempts compare equal exactly when their parts do.
  std::string body = request.body;
  const std::string type = request.header("Content-Type");
  const std::string boundary = type.substr(type.find('=') + 1);
  for (auto at = body.find(boundary); at != std::string::npos; at = body.find(boundary))
    body.erase(at, boundary.size());
  return body;
}

// Files of this process open under `folder`, as /proc lists them.
std::vector<std::string> open_files_under(const fs::path& folder) {
  // The folder is made canonical because /proc link targets are fully resolved paths, and a
  // symlinked temporary directory would otherwise never match the prefix. This relies on Linux's
  // /proc/self/fd.
  std::vector<std::string> open;
  const std::string prefix = fs::canonical(folder).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can close between the listing and the read; the error_code form skips such
    // entries instead of throwing.
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0)
      open.push_back(target.string());
  }
  return open;
}

TEST_F(HttpClient, FilePartsAreSentWholeAgainAfterARedirectAndARetry) {
  // Counts attempts at /second, shared with the server's handler. Only the first attempt there is
  // dropped without an answer, which forces exactly one retry.
  std::atomic<int> drops = 0;
  WireServer server([&](const WireRequest& request, WireConnection& connection) {
    if (request.target == "/first")
      connection.send(reply(307, "Temporary Redirect", "", {"Location: /second"}));
    else if (drops++ == 0)
      connection.close();
    else
      connection.send(reply(201, "Created"));
  });
  const std::string photo = random_bytes(300 * 1024, 11);
  const std::string note = "a few words";
  // A large file, an empty one and a small one, so the empty part must still appear with a blank
  // body between its header and the next boundary.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"photo.jpg", photo}, {"empty.txt", ""}, {"note.txt", note}}) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out << content;
  }
  http::Request request;
  request.method = "POST";
  request.url = server.url("/first");
  request.own_connection = true;
  request.multipart = {{"xml_submission_file", "id", "<x/>", {}},
                       {"photo.jpg", "photo.jpg", "", folder_ / "photo.jpg"},
                       {"empty.txt", "empty.txt", "", folder_ / "empty.txt"},
                       {"note.txt", "note.txt", "", folder_ / "note.txt"}};

  // Four requests are expected: the POST to /first, its 307 repeat to /second that is dropped, and
  // the retry of the whole request. The retry starts again at /first and is redirected to /second
  // once more.
  EXPECT_EQ(http::send(request, limits_).status, 201);

  // The redirect, the dropped connection, then the whole request again from its address.
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].target, "/second");
  EXPECT_EQ(sent[3].target, "/second");
  // The first attempt is the reference. Every later attempt, including those that follow the
  // redirect and the retry, must carry the same parts, so each file has to be read again from its
  // start.
  const std::string first = without_boundary(sent[0]);
  EXPECT_TRUE(first.find("\r\n\r\n" + photo + "\r\n--") != std::string::npos)
      << "the photo's bytes differ on the wire";
  // An empty file shows as the blank line ending its part header, directly followed by the CRLF
  // before the next boundary.
  EXPECT_NE(first.find("filename=\"empty.txt\"\r\n\r\n\r\n--"), std::string::npos);
  EXPECT_NE(first.find("\r\n\r\n" + note + "\r\n--"), std::string::npos);
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_TRUE(without_boundary(sent[i]) == first) << "attempt " << i << " sent another body";
  // Once send has returned, none of the part files is still held open.
  EXPECT_EQ(open_files_under(folder_), std::vector<std::string>{});
}

// Each file is opened only while its part is sent: a submission of thousands of files goes out
// under the usual limit of open files, and many such posts at once do not exhaust it.
TEST_F(HttpClient, ThousandsOfFilePartsGoOutUnderALowLimitOfOpenFiles) {
  // 5000 file parts against a descriptor limit of 256, so a client that opened every part up front
  // would run out of descriptors.
  constexpr int FILES = 5000;
  constexpr rlim_t LIMIT = 256;
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(201, "Created"));
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url("/api/v1/submissions");
  request.own_connection = true;
  request.multipart = {{"xml_submission_file", "id", "<x/>", {}}};
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    // The temporary stream closes at the end of the statement, so the test itself leaves none of
    // the 5000 files open.
    std::ofstream(folder_ / name, std::ios::binary) << "content of " << name;
    request.multipart.push_back({name, name, "", folder_ / name});
  }
  // The limit is lowered in a child process of its own, which the test binary starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child process runs this test again from its start, so it builds
  // its own server and files before it runs this lambda.
  const auto post_under_a_low_limit = [&] {
    const rlimit low{LIMIT, LIMIT};
    // A setrlimit failure exits with 2, apart from the 1 of a failed post, so the exit code shows
    // which step went wrong.
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
      std::perror("setrlimit");
      std::_Exit(2);
    }
    try {
      const http::Response response = http::send(request, limits_);
      const auto sent = server.requests();
      std::size_t parts = 0;
      // Each find starts one past the previous match, so each "Content-Disposition" is counted
      // once. The sent.empty() guard keeps sent[0] from being read when nothing arrived.
      for (std::size_t at = 0; !sent.empty() && (at = sent[0].body.find("Content-Disposition",
                                                                        at)) != std::string::npos;
           ++at)
        ++parts;
      // FILES + 1 parts, 5001 in all, counts the inline xml part. Finding the last file's content
      // followed by a boundary shows the body was sent to its end.
      const bool whole = sent.size() == 1 && parts == static_cast<std::size_t>(FILES) + 1 &&
                         sent[0].body.find("content of f4999.txt\r\n--") != std::string::npos;
      // Written to stderr so that, if the exit code is wrong, the child's output explains why.
      std::fprintf(stderr, "status %ld, %zu requests, %zu parts\n", response.status, sent.size(),
                   parts);
      // _Exit skips destructors and exit handlers, so the child's exit status is exactly this
      // verdict.
      std::_Exit(response.status == 201 && whole ? 0 : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::_Exit(1);
    }
  };
  EXPECT_EXIT(post_under_a_low_limit(), ::testing::ExitedWithCode(0), "");
}

// --- Downloads -------------------------------------------------------------------------

TEST_F(HttpClient, DownloadIsWrittenUnderItsNameWhenComplete) {
  const std::string content = random_bytes(500 * 1024, 3);
  WireServer server([&](const WireRequest& request, WireConnection& connection) {
    // The redirect carries a body of its own. Only the final answer's body may end up in the file.
    if (request.target == "/old")
      connection.send(reply(302, "Found", "moved elsewhere", {"Location: /media/a.jpg"}));
    else
      connection.send(reply(200, "OK", content));
  });
  http::Request request;
  request.url = server.url("/old");
  request.download_to = folder_ / "a.jpg";

  const http::Response response = http::send(request, limits_);

  EXPECT_EQ(response.status, 200);
  // A download's content goes to the file, so response.body stays empty.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(read_file(folder_ / "a.jpg") == content) << "the file differs from the body sent";
}

TEST_F(HttpClient, DownloadAnsweredWithAnErrorLeavesNoFile) {
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(404, "Not Found", R"({"detail": "Not found."})"));
  });
  http::Request request;
  request.url = server.url("/media/a.jpg");
  request.download_to = folder_ / "a.jpg";

  // An error status is not written to disk: its body comes back in response.body and the folder
  // stays empty.
  const http::Response response = http::send(request, limits_);

  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"detail": "Not found."})");
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(HttpClient, CutOffDownloadLeavesNoFileEvenAfterRetries) {
  const std::string content = random_bytes(100 * 1024, 5);
  WireServer server([&](const WireRequest&, WireConnection& connection) {
    // The last 40 KiB of every answer is cut, so the Content-Length header promises more than
    // arrives, on each attempt alike.
    std::string answer = reply(200, "OK", content);
    connection.send(std::string_view(answer).substr(0, answer.size() - 40 * 1024));
    connection.close();
  });
  http::Request request;
  request.url = server.url("/media/a.jpg");
  request.download_to = folder_ / "a.jpg";

  try {
    http::send(request, limits_);
    FAIL() << "a cut-off body was taken as complete";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("for url: " + request.url), std::string::npos)
        << failure.what();
  }
  // With the fixture's limits a cut-off body is retried: five requests in all, the first plus four
  // retries, and one retry line per retry.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(error_lines().size(), 4u);
  // None of the five incomplete attempts leaves a file behind.
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(HttpClient, DownloadRetriedAfterACutOffHoldsOnlyTheLastBody) {
  const std::string content = random_bytes(100 * 1024, 9);
  std::atomic<int> calls = 0;
  WireServer server([&](const WireRequest&, WireConnection& connection) {
    const std::string answer = reply(200, "OK", content);
    // Only the first attempt is cut, at half the answer. The second arrives whole, and the file
    // must hold just that body, with nothing of the first prepended.
    if (calls++ == 0) {
      connection.send(std::string_view(answer).substr(0, answer.size() / 2));
      connection.close();
    } else {
      connection.send(answer);
    }
  });
  http::Request request;
  request.url = server.url("/media/a.jpg");
  request.download_to = folder_ / "a.jpg";

  EXPECT_EQ(http::send(request, limits_).status, 200);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(read_file(folder_ / "a.jpg") == content) << "the file differs from the body sent";
}

// --- Redirects -------------------------------------------------------------------------

TEST_F(HttpClient, RedirectsAreFollowedToTheFinalAddress) {
  WireServer server([](const WireRequest& request, WireConnection& connection) {
    // /old redirects to an address with a query string, which must be kept. /missing redirects to
    // /gone, which the catch-all answers with 404.
    if (request.target == "/old")
      connection.send(reply(302, "Found", "", {"Location: /new?x=1"}));
    else if (request.target == "/new?x=1")
      connection.send(reply(200, "Fine Thanks", "here"));
    else if (request.target == "/missing")
      connection.send(reply(301, "Moved Permanently", "", {"Location: /gone"}));
    else
      connection.send(reply(404, "Not Found"));
  });
  http::Request request;
  request.url = server.url("/old");
  // checked follows the redirect like send. The status, the reason and the address reported are
  // those of the final answer.
  const http::Response response = http::checked(request, limits_);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "Fine Thanks");
  EXPECT_EQ(response.url, server.url("/new?x=1"));
  EXPECT_EQ(response.body, "here");

  request.url = server.url("/missing");
  try {
    http::checked(request, limits_);
    FAIL() << "a 404 passed a checked call";
  } catch (const Failure& failure) {
    // The failure names the address after the redirect, not the one requested.
    EXPECT_EQ(std::string(failure.what()),
              "404 Client Error: Not Found for url: " + server.url("/gone"));
  }
}

TEST_F(HttpClient, RedirectedPostFollowsTheMethodRulesOfBrowsers) {
  struct Case {
    int status;
    const char* method_after;
    bool body_after;
  };
  // 301, 302 and 303 turn the POST into a GET without body or Content-Type. 307 and 308 repeat the
  // method and the body.
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    SCOPED_TRACE(c.status);
    // A new server for each case, so its requests() holds only that case's two requests.
    WireServer server([&](const WireRequest& request, WireConnection& connection) {
      if (request.target == "/first")
        connection.send(reply(c.status, "Redirect", "", {"Location: /second"}));
      else
        connection.send(reply(200, "OK"));
    });
    http::Request request;
    request.method = "POST";
    request.url = server.url("/first");
    request.json_body = R"({"a": 1})";
    EXPECT_EQ(http::send(request, limits_).status, 200);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, c.method_after);
    EXPECT_EQ(sent[1].body, c.body_after ? *request.json_body : "");
    EXPECT_EQ(sent[1].has_header("Content-Type"), c.body_after);
  }
}

TEST_F(HttpClient, TokenIsNotCarriedToAnotherServer) {
  WireServer other(
      [](const WireRequest&, WireConnection& connection) { connection.send(reply(200, "OK")); });
  // /away sends the client to the other server's address. /near stays on this server, so both
  // headers must reach /here.
  WireServer server([&](const WireRequest& request, WireConnection& connection) {
    if (request.target == "/away")
      connection.send(reply(302, "Found", "", {"Location: " + other.url("/there")}));
    else if (request.target == "/near")
      connection.send(reply(302, "Found", "", {"Location: /here"}));
    else
      connection.send(reply(200, "OK"));
  });
  http::Request request;
  request.headers = {{"Authorization", "Token secret"}, {"X-Kept", "yes"}};
  request.url = server.url("/away");
  http::send(request, limits_);
  request.url = server.url("/near");
  http::send(request, limits_);

  const auto there = other.requests().at(0);
  // The Authorization header is dropped when a redirect leaves for another server's address, while
  // other headers are kept.
  EXPECT_FALSE(there.has_header("Authorization"));
  EXPECT_EQ(there.header("X-Kept"), "yes");
  // Index 2 because this server saw /away, then /near, then /here.
  const auto here = server.requests().at(2);
  EXPECT_EQ(here.target, "/here");
  EXPECT_EQ(here.header("Authorization"), "Token secret");
}

// --- Retries ---------------------------------------------------------------------------

TEST_F(HttpClient, BusyAnswerIsRetriedAfterItsRetryAfter) {
  // The 10 s first backoff would stall the test. The server's "Retry-After: 0" is what the retry
  // waits, and the line reads "in 0 s".
  change_limits([](http::Limits& limits) { limits.first_backoff = 10s; });
  std::atomic<int> calls = 0;
  WireServer server([&](const WireRequest&, WireConnection& connection) {
    if (calls++ == 0)
      connection.send(reply(503, "Service Unavailable", "busy", {"Retry-After: 0"}));
    else
      connection.send(reply(200, "OK", "done"));
  });
  http::Request request;
  request.url = server.url("/data/");
  request.params = {{"format", "json"}};

  const http::Response response = http::send(request, limits_);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(server.requests().size(), 2u);
  // A retry line names the method, the full address with its parameters, the wait, and the status
  // with its reason.
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{"↻ Retrying GET " + server.url("/data/?format=json") +
                                     " in 0 s (503 Service Unavailable)"});
}

TEST_F(HttpClient, LastAnswerStandsWhenRetriesRunOut) {
  // Two retries allowed: three requests, waiting 0.001 s and then 0.002 s.
  change_limits([](http::Limits& limits) { limits.retries = 2; });
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(502, "Bad Gateway"));
  });
  http::Request request;
  request.url = server.url("/data/");

  // When retries run out, send returns the last answer instead of throwing.
  EXPECT_EQ(http::send(request, limits_).status, 502);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(error_lines(), (std::vector<std::string>{
                               "↻ Retrying GET " + request.url + " in 0.001 s (502 Bad Gateway)",
                               "↻ Retrying GET " + request.url + " in 0.002 s (502 Bad Gateway)"}));
}

TEST_F(HttpClient, LongRetryAfterIsNotWaitedForAndTheProgramSaysSo) {
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(429, "Too Many Requests", "", {"Retry-After: 3600"}));
  });
  http::Request request;
  const std::string address = server.url("/data/");
  // The address carries a user name and password. The printed line must show it only after
  // redact_userinfo, and the check below makes sure the password never reaches standard error.
  request.url = "http://field:secret@" + address.substr(std::string("http://").size());
  request.params = {{"limit", "1"}};

  // A Retry-After of 3600 s is not waited for: one request, then a single give-up line.
  EXPECT_EQ(http::send(request, limits_).status, 429);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{"the server asked to wait 3600 s; giving up on GET " +
                                     redact_userinfo(request.url + "?limit=1")});
  EXPECT_EQ(errors_.str().find("secret"), std::string::npos) << errors_.str();

  // An answer that would not have been retried anyway stands without a word.
  request.repeatable = false;
  // A request that is not repeatable, and then one with no retries left, get the 429 back without
  // a line. That makes three requests and still only the first line.
  EXPECT_EQ(http::send(request, limits_).status, 429);
  request.repeatable = true;
  change_limits([](http::Limits& limits) { limits.retries = 0; });
  EXPECT_EQ(http::send(request, limits_).status, 429);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(error_lines().size(), 1u);
}

TEST_F(HttpClient, RequestNotSafeToRepeatIsSentOnce) {
  WireServer server([](const WireRequest& request, WireConnection& connection) {
    if (request.target == "/drop")
      connection.close();
    else
      connection.send(reply(503, "Service Unavailable", "", {"Retry-After: 0"}));
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url("/api/v2/assets/");
  request.json_body = "{}";
  request.repeatable = false;

  try {
    // With repeatable false, a 503 carrying "Retry-After: 0" is not retried, and checked turns it
    // into a failure.
    http::checked(request, limits_);
    FAIL() << "a 503 passed a checked call";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "503 Server Error: Service Unavailable for url: " + request.url);
  }
  request.url = server.url("/drop");
  // A dropped connection is not retried for such a request either: it fails after the one attempt,
  // so exactly two requests reach the server in this test.
  EXPECT_THROW(http::send(request, limits_), Failure);

  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(HttpClient, DroppedConnectionIsRetried) {
  std::atomic<int> calls = 0;
  WireServer server([&](const WireRequest&, WireConnection& connection) {
    if (calls++ == 0)
      connection.close();
    else
      connection.send(reply(201, "Created"));
  });
  http::Request request;
  request.method = "POST";
  request.url = server.url("/submission");
  request.multipart = {{"xml_submission_file", "id", "<x/>", {}}};
  request.own_connection = true;

  // Dropped on the first attempt, the multipart POST is sent again and succeeds on the second,
  // after the 1 ms first backoff.
  EXPECT_EQ(http::send(request, limits_).status, 201);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Each attempt draws its own boundary; the parts are the same.
  EXPECT_EQ(without_boundary(sent[0]), without_boundary(sent[1]));
  EXPECT_NE(sent[1].body.find("\r\n\r\n<x/>\r\n"), std::string::npos);
  const auto lines = error_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the retry line is fixed; the cause in parentheses comes from the transport.
  EXPECT_EQ(lines[0].rfind("↻ Retrying POST " + request.url + " in 0.001 s (", 0), 0u) << lines[0];
}

// --- Transport failures ----------------------------------------------------------------

TEST_F(HttpClient, TransportFailureNamesTheAddressAndTheCause) {
  http::Request request;
  // closed_port gives a port with nothing listening, so the connection is refused.
  request.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/v2/assets/";

  try {
    http::send(request, limits_);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    const std::string text = failure.what();
    // "onnect" matches the cause whether it is written with a capital C or not.
    EXPECT_NE(text.find("onnect"), std::string::npos) << text;
    // Checks that the address comes last: the distance from its last occurrence to the end equals
    // its own length.
    EXPECT_EQ(text.size() - text.rfind(" for url: " + request.url),
              (" for url: " + request.url).size())
        << text;
  }
  // A refused connection is retried like other transport failures, so the fixture's limits print
  // four retry lines before the failure.
  EXPECT_EQ(error_lines().size(), 4u);
}

TEST_F(HttpClient, StalledTransferFailsAtTheStallLimit) {
  change_limits([](http::Limits& limits) {
    // The server promises 1000 bytes and then sends nothing while holding the connection open.
    // With a 1 s stall limit and no retries, a single attempt fails as too slow.
    limits.stall_time = 1s;
    limits.retries = 0;
  });
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    connection.wait_for_close();
  });
  http::Request request;
  request.url = server.url("/media/a.jpg");
  request.download_to = folder_ / "a.jpg";

  try {
    http::send(request, limits_);
    FAIL() << "a stalled transfer did not fail";
  } catch (const Failure& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find("too slow"), std::string::npos) << text;
    EXPECT_NE(text.find("for url: " + request.url), std::string::npos) << text;
  }
  // A stalled download leaves no partial file.
  EXPECT_TRUE(folder_entries().empty());
}

// --- Failure kinds ---------------------------------------------------------------------

TEST_F(HttpClient, FailuresCarryTheKindOfTheirCause) {
  change_limits([](http::Limits& limits) {
    limits.retries = 0;
    limits.stall_time = 1s;
  });
  // Each address picks a misbehaviour. Any other address is read as a status number: "/503"
  // answers 503 with the reason "Said 503".
  WireServer server([](const WireRequest& request, WireConnection& connection) {
    const std::string& target = request.target;
    if (target == "/cut") {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
      connection.close();
    } else if (target == "/stall") {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      connection.wait_for_close();
    } else if (target == "/loop") {
      connection.send(reply(302, "Found", "", {"Location: /loop"}));
    } else if (target == "/ok") {
      connection.send(reply(200, "OK", "fine"));
    } else {
      const int status = std::stoi(target.substr(1));
      connection.send(reply(status, "Said " + target.substr(1)));
    }
  });
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/v2/assets/";
  struct Case {
    const char* what;
    std::string url;
    std::function<void(http::Request&)> change;
    FailureKind kind;
  };
  // 401 and 403 count as authentication failures, 429 as rate limiting, and other error statuses
  // and a redirect loop as server failures. A refused connection, a cut-off body and a stall are
  // network failures, and file problems on this side are local_file.
  const std::vector<Case> cases = {
      {"401", server.url("/401"), {}, FailureKind::authentication},
      {"403", server.url("/403"), {}, FailureKind::authentication},
      {"429", server.url("/429"), {}, FailureKind::rate_limited},
      {"404", server.url("/404"), {}, FailureKind::server},
      {"500", server.url("/500"), {}, FailureKind::server},
      {"503 with no retry left", server.url("/503"), {}, FailureKind::server},
      {"too many redirects", server.url("/loop"), {}, FailureKind::server},
      {"no connection", nowhere, {}, FailureKind::network},
      {"body cut off", server.url("/cut"), {}, FailureKind::network},
      {"stalled transfer", server.url("/stall"), {}, FailureKind::network},
      {"upload of a missing file", server.url("/ok"),
       [&](http::Request& request) {
         request.method = "POST";
         request.multipart = {{"a.jpg", "a.jpg", "", folder_ / "missing.jpg"}};
       },
       FailureKind::local_file},
      {"download into a missing folder", server.url("/ok"),
       [&](http::Request& request) { request.download_to = folder_ / "missing" / "a.jpg"; },
       FailureKind::local_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request request;
    request.url = c.url;
    if (c.change)
      c.change(request);
    try {
      http::checked(request, limits_);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure_kind_name(failure.kind()), std::string(failure_kind_name(c.kind)))
          << failure.what();
    }
  }
}

// --- Requests in flight ----------------------------------------------------------------

// With several jobs, what one request meets costs the others no more than it costs itself.
TEST_F(HttpClient, BusyAnswersToOneRequestCutTheGateOnceAndAFinalOneHoldsNoOne) {
  // Up to four requests in flight. The 60 s first backoff would make the test hang if a busy
  // answer's own backoff were waited for; "Retry-After: 0" keeps the retries immediate.
  const auto gate = std::make_shared<http::InFlight>(4);
  change_limits([&](http::Limits& limits) {
    limits.in_flight = gate;
    limits.first_backoff = 60s;
  });
  WireServer server([](const WireRequest& request, WireConnection& connection) {
    if (request.target == "/busy")
      connection.send(reply(503, "Service Unavailable", "", {"Retry-After: 0"}));
    else if (request.target == "/down")
      connection.send(reply(503, "Service Unavailable"));
    else
      connection.send(reply(200, "OK"));
  });
  http::Request request;
  request.url = server.url("/ok");
  for (int i = 0; i < 4; ++i)
    http::send(request, limits_);

  // Five busy answers to one request: the first halves the number, the others repeat it.
  request.url = server.url("/busy");
  // Five busy answers, one try and four retries with four retry lines, bring the allowed number
  // from 4 to 2 rather than halving it five times.
  EXPECT_EQ(http::send(request, limits_).status, 503);
  EXPECT_EQ(error_lines().size(), 4u);
  EXPECT_EQ(gate->allowed(), 2);

  // A final busy answer, with no retry left or to a request that is not repeated, pauses
  // nobody, whatever backoff a retry would have waited; as another request's first busy
  // answer it still counts against the number.
  request.url = server.url("/down");
  request.method = "POST";
  request.json_body = "{}";
  request.repeatable = false;
  // One 503 to a POST that is not repeated: the gate is not paused, but as this request's first
  // busy answer it cuts the number from 2 to 1.
  EXPECT_EQ(http::send(request, limits_).status, 503);
  EXPECT_FALSE(gate->paused());
  EXPECT_EQ(gate->allowed(), 1);
  change_limits([](http::Limits& limits) { limits.retries = 0; });
  request.repeatable = true;
  // With retries set to 0 the final 503 again pauses nobody and prints no retry line, so the total
  // stays at four.
  EXPECT_EQ(http::send(request, limits_).status, 503);
  EXPECT_FALSE(gate->paused());
  EXPECT_EQ(error_lines().size(), 4u);
}

// --- Ctrl+C ----------------------------------------------------------------------------

TEST_F(HttpClient, InterruptAbortsASlowDownloadAndLeavesNoFile) {
  WireServer server([&](const WireRequest&, WireConnection& connection) {
    // Only 1000 of the 1,000,000 promised bytes are sent before the token is cancelled, so the
    // interrupt comes in the middle of the body.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    cancel_->cancel();
    connection.wait_for_close();
  });
  http::Request request;
  request.url = server.url("/media/big.bin");
  request.download_to = folder_ / "big.bin";

  // The interrupt surfaces as Interrupted rather than as a failure to retry: no file and no retry
  // line.
  EXPECT_THROW(http::send(request, limits_), Interrupted);
  EXPECT_TRUE(folder_entries().empty());
  EXPECT_TRUE(error_lines().empty());

  // A cancelled token stays cancelled, so the next call throws before it sends anything.
  EXPECT_THROW(http::send(request, limits_), Interrupted);
  EXPECT_EQ(server.requests().size(), 1u) << "a request went out after the interrupt";
}

TEST_F(HttpClient, InterruptEndsTheWaitBeforeARetry) {
  // With a 60 s backoff the test can only finish quickly if cancelling ends the wait before the
  // retry; the handler cancels right after its 503.
  change_limits([](http::Limits& limits) { limits.first_backoff = 60s; });
  WireServer server([&](const WireRequest&, WireConnection& connection) {
    connection.send(reply(503, "Service Unavailable"));
    cancel_->cancel();
  });
  http::Request request;
  request.url = server.url("/data/");

  EXPECT_THROW(http::send(request, limits_), Interrupted);
  EXPECT_EQ(server.requests().size(), 1u);
}

// --- Connections -----------------------------------------------------------------------

TEST_F(HttpClient, ReadsShareOneConnectionAndOwnConnectionsAreNotShared) {
  WireServer server([](const WireRequest&, WireConnection& connection) {
    connection.send(reply(200, "OK", "[]"));
  });
  http::Request read;
  read.url = server.url("/data/");
  // Two plain reads reuse one connection.
  http::send(read, limits_);
  http::send(read, limits_);
  EXPECT_EQ(server.connections(), 1);

  http::Request post = read;
  post.method = "POST";
  post.own_connection = true;
  // Each own_connection POST opens a connection of its own. The read after them still reuses the
  // first one, giving three in all.
  http::send(post, limits_);
  http::send(post, limits_);
  http::send(read, limits_);
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace mirava
