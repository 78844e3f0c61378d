/*
 * Writes addresses, queries and form bodies by percent-encoding, and reads where an address goes
 * through libcurl's URL parser. escape keeps only unreserved bytes and backs form_encode, which
 * add_params uses to append a query ahead of any fragment. encode_url touches only what an address
 * cannot carry. origin_of lower-cases the scheme and fills in the default port, so
 * keeps_credentials can compare origins as plain strings.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "net/header_text.hpp"

namespace mirava::http {

namespace {

using detail::iequals;

void append_percent(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  // High nibble, then low nibble: a space (0x20) becomes "%20".
  out += HEX[c >> 4];
  out += HEX[c & 0x0F];
}

// RFC 3986 unreserved characters stay; every other byte is percent-encoded.
std::string escape(std::string_view text) {
  std::string out;
  // Sized for the case where nothing is encoded; each encoded byte grows to three characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += ch;
    else
      append_percent(out, c);
  }
  return out;
}

}  // namespace

Origin origin_of(const std::string& url) {
  Origin origin;
  CURLU* parsed = curl_url();
  if (parsed == nullptr)
    return origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // A part libcurl cannot give comes back empty rather than failing the whole origin.
    const auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr)
        value = text;
      curl_free(text);
      return value;
    };
    origin.scheme = part(CURLUPART_SCHEME, 0);
    std::transform(origin.scheme.begin(), origin.scheme.end(), origin.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    origin.host = part(CURLUPART_HOST, 0);
    origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(parsed);
  return origin;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]" || host == "::1")
    return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!host.starts_with("127."))
    return false;
  int parts = 0;
  std::size_t begin = 0;
  // Runs one step past a trailing dot, so "127.0.0.1." meets an empty part and is refused; "127.1"
  // ends with two parts, not four.
  while (begin <= host.size()) {
    const std::size_t end = std::min(host.find('.', begin), host.size());
    const std::string_view part = host.substr(begin, end - begin);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    begin = end + 1;
  }
  return parts == 4;
}

std::string form_encode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty())
      out += '&';
    out += escape(name);
    out += '=';
    out += escape(value);
  }
  return out;
}

std::string add_params(const std::string& url, const Fields& params) {
  if (params.empty())
    return url;
  const auto hash = url.find('#');
  // The fragment is cut off and put back after the query: "p#f" with q=1 becomes "p?q=1#f".
  std::string address = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  // "a" gets "?", "a?x=1" gets "&", and "a?" or "a?x=1&" are left as they are.
  if (address.find('?') == std::string::npos)
    address += '?';
  else if (address.back() != '?' && address.back() != '&')
    address += '&';
  return address + form_encode(params) + fragment;
}

std::string encode_url(const std::string& url) {
  static constexpr std::string_view UNSAFE = "\"<>{}|\\^`";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in these ranges or in UNSAFE, so escapes already in the address pass through
    // unchanged.
    if (c <= 0x20 || c >= 0x7F || UNSAFE.find(ch) != std::string_view::npos)
      append_percent(out, c);
    else
      out += ch;
  }
  return out;
}

// The token goes only to the server it was meant for; moving from http to https on the same
// host is the one change of origin that keeps it.
bool keeps_credentials(const std::string& from, const std::string& to) {
  const Origin a = origin_of(from);
  const Origin b = origin_of(to);
  // An empty host means origin_of could not read `from`, and nothing is kept.
  if (a.host.empty() || !iequals(a.host, b.host))
    return false;
  if (iequals(a.scheme, b.scheme) && a.port == b.port)
    return true;
  return iequals(a.scheme, "http") && a.port == "80" && iequals(b.scheme, "https") &&
         b.port == "443";
}

}  // namespace mirava::http
