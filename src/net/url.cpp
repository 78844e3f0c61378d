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
  out += HEX[c >> 4];
  out += HEX[c & 0x0F];
}

// RFC 3986 unreserved characters stay; every other byte is percent-encoded.
std::string escape(std::string_view text) {
  std::string out;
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
  std::string address = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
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
  if (a.host.empty() || !iequals(a.host, b.host))
    return false;
  if (iequals(a.scheme, b.scheme) && a.port == b.port)
    return true;
  return iequals(a.scheme, "http") && a.port == "80" && iequals(b.scheme, "https") &&
         b.port == "443";
}

std::string redact_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string(url);
  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_begin), url.size());
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  // The last "@" ends the user information: a password may itself hold an "@".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  std::string out(url.substr(0, authority_begin));
  out += colon == std::string_view::npos ? std::string("***")
                                         : std::string(userinfo.substr(0, colon)) + ":***";
  out += url.substr(authority_begin + at);
  return out;
}

std::string redact_addresses(std::string_view text) {
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  const auto ends_address = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '`' || c == '"' || c == '\'' ||
           c == '<' || c == '>';
  };
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    std::size_t begin = mark;
    while (begin > done && is_scheme_char(text[begin - 1]))
      --begin;
    if (begin == mark)
      continue;
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_address(text[end]))
      ++end;
    out += text.substr(done, begin - done);
    out += redact_userinfo(text.substr(begin, end - begin));
    done = end;
    mark = end - 3;  // the next search begins where this address ends
  }
  out += text.substr(done);
  return out;
}

}  // namespace mirava::http
