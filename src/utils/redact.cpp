#include "utils/redact.hpp"

namespace mirava {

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

}  // namespace mirava
