// The floor a transfer is measured against: the least a program must do to move the same
// submissions with libcurl. It reads the same XML pages over one kept-alive connection and
// posts, for each submission on a page, the already-rewritten body prepared for it, each on a
// fresh connection, as the same multipart form.
//
// Usage: bench_baseline XML_URL SUBMISSION_URL SRC_TOKEN DEST_TOKEN BODIES_FILE [LIMIT]
//
// BODIES_FILE holds one record per submission, in page order: the identifier, a line break, the
// body's length in bytes, a line break, then the body. Prints one line of JSON: {"posts",
// "created", "other", "seconds"}. Status 1 when a request fails.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Body {
  std::string uuid;
  std::string xml;
};

std::vector<Body> read_bodies(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<Body> bodies;
  std::string uuid;
  std::string length;
  while (std::getline(in, uuid) && std::getline(in, length)) {
    Body body{uuid, std::string(std::stoul(length), '\0')};
    in.read(body.xml.data(), static_cast<std::streamsize>(body.xml.size()));
    if (!in)
      throw std::runtime_error(std::string("truncated ") + path);
    bodies.push_back(std::move(body));
  }
  return bodies;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string unescape_amp(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    out += text[at];
    if (text.compare(at, 5, "&amp;") == 0)
      at += 4;
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    ++n;
  return n;
}

void check(CURLcode code, const std::string& what) {
  if (code != CURLE_OK)
    throw std::runtime_error(what + ": " + curl_easy_strerror(code));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: bench_baseline XML_URL SUBMISSION_URL SRC_TOKEN DEST_TOKEN BODIES_FILE "
                 "[LIMIT]\n";
    return 2;
  }
  const std::string xml_url = argv[1];
  const std::string submission_url = argv[2];
  const std::string src_auth = std::string("Authorization: Token ") + argv[3];
  const std::string dest_auth = std::string("Authorization: Token ") + argv[4];
  const std::string limit = argc > 6 ? argv[6] : "5000";
  try {
    const std::vector<Body> bodies = read_bodies(argv[5]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto started = std::chrono::steady_clock::now();

    curl_slist* read_headers = curl_slist_append(nullptr, src_auth.c_str());
    curl_slist* post_headers = curl_slist_append(nullptr, dest_auth.c_str());
    post_headers = curl_slist_append(post_headers, "Expect:");
    CURL* reader = curl_easy_init();

    std::size_t next_body = 0;
    std::size_t created = 0;
    std::size_t other = 0;
    std::string url = xml_url + "?limit=" + limit;
    while (!url.empty()) {
      std::string page;
      curl_easy_setopt(reader, CURLOPT_URL, url.c_str());
      curl_easy_setopt(reader, CURLOPT_HTTPHEADER, read_headers);
      curl_easy_setopt(reader, CURLOPT_WRITEFUNCTION, &collect);
      curl_easy_setopt(reader, CURLOPT_WRITEDATA, &page);
      check(curl_easy_perform(reader), url);

      const std::size_t on_page = count_of(page, "<instanceID>");
      for (std::size_t i = 0; i < on_page; ++i) {
        if (next_body == bodies.size())
          throw std::runtime_error("more submissions than bodies");
        const Body& body = bodies[next_body++];
        CURL* poster = curl_easy_init();
        curl_mime* mime = curl_mime_init(poster);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "xml_submission_file");
        curl_mime_filename(part, body.uuid.c_str());
        curl_mime_data(part, body.xml.data(), body.xml.size());
        std::string reply;
        curl_easy_setopt(poster, CURLOPT_URL, submission_url.c_str());
        curl_easy_setopt(poster, CURLOPT_HTTPHEADER, post_headers);
        curl_easy_setopt(poster, CURLOPT_MIMEPOST, mime);
        curl_easy_setopt(poster, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(poster, CURLOPT_WRITEDATA, &reply);
        check(curl_easy_perform(poster), submission_url);
        long status = 0;
        curl_easy_getinfo(poster, CURLINFO_RESPONSE_CODE, &status);
        (status == 201 ? created : other) += 1;
        curl_mime_free(mime);
        curl_easy_cleanup(poster);
      }

      const auto open = page.find("<next>");
      const auto close = page.find("</next>");
      url = open == std::string::npos || close == std::string::npos
                ? std::string()
                : unescape_amp(page.substr(open + 6, close - open - 6));
      if (url == "None")
        url.clear();
    }
    curl_easy_cleanup(reader);
    curl_slist_free_all(read_headers);
    curl_slist_free_all(post_headers);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "{\"posts\": " << next_body << ", \"created\": " << created
              << ", \"other\": " << other << ", \"seconds\": " << seconds << "}" << std::endl;
    curl_global_cleanup();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_baseline: " << e.what() << "\n";
    return 1;
  }
}
