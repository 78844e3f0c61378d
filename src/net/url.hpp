#pragma once
// Addresses and parameters: how a request's address, query and form body are written. An
// address is only ever percent-encoded here, so whatever prints an address later (a retry line,
// an error text) has one place to learn how to hide what it must not show.

#include <string>
#include <string_view>

#include "net/request.hpp"

namespace mirava::http {

// `url` with `params` appended to its query ("?" or "&"), percent-encoded.
std::string add_params(const std::string& url, const Fields& params);
// Percent-encodes the characters an address cannot carry (spaces, quotes, braces, non-ASCII
// bytes...) and leaves everything else, "%" included, as it stands.
std::string encode_url(const std::string& url);
// Names and values percent-encoded and joined as "a=1&b=2": a query or a form body.
std::string form_encode(const Fields& fields);

// `url` as it may be printed: a password in its user information becomes "***"
// ("https://user:***@host/..."), and a user name standing alone, which may itself be a secret,
// becomes "***". Anything else is left as it stands.
std::string redact_userinfo(std::string_view url);

// Whether credentials meant for `from` may follow a redirect to `to`: only to the same server,
// or from http to https on the same host.
bool keeps_credentials(const std::string& from, const std::string& to);

}  // namespace mirava::http
