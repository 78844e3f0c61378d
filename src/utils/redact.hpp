#pragma once
// What may be printed of an address: never a password written into it. Every text that reaches a
// user (an error, a retry line) passes through here, so this file depends on nothing.

#include <string>
#include <string_view>

namespace mirava {

// `url` as it may be printed: a password in its user information becomes "***"
// ("https://user:***@host/..."), and a user name standing alone, which may itself be a secret,
// becomes "***". Anything else is left as it stands.
std::string redact_userinfo(std::string_view url);
// `text` with every address in it ("scheme://..." up to a space, quote or backtick) passed
// through redact_userinfo: for messages that quote addresses among other words.
std::string redact_addresses(std::string_view text);

}  // namespace mirava
