#pragma once
// Addresses and parameters: how a request's address, query and form body are written. An
// address is only ever percent-encoded here, so whatever prints an address later (a retry line,
// an error text) has one place to learn how to hide what it must not show.

#include <string>
#include <string_view>

#include "net/request.hpp"
#include "utils/redact.hpp"

namespace mirava::http {

// `url` with `params` appended to its query ("?" or "&"), percent-encoded.
std::string add_params(const std::string& url, const Fields& params);
// Percent-encodes the characters an address cannot carry (spaces, quotes, braces, non-ASCII
// bytes...) and leaves everything else, "%" included, as it stands.
std::string encode_url(const std::string& url);
// Names and values percent-encoded and joined as "a=1&b=2": a query or a form body.
std::string form_encode(const Fields& fields);

// How an address may be printed (utils/redact.hpp), under the names the net layer has always
// used.
using mirava::redact_addresses;
using mirava::redact_userinfo;

// The parts of an absolute address that say where it goes; all empty when libcurl cannot
// read `url` as an absolute address (no scheme, no host, characters no address has).
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address in brackets
  std::string port;    // the scheme's default when the address names none
};
Origin origin_of(const std::string& url);
// "localhost", 127.0.0.0/8 and ::1: traffic to them never leaves this machine.
bool is_loopback_host(std::string_view host);

// Whether credentials meant for `from` may follow a redirect to `to`: only to the same server,
// or from http to https on the same host.
bool keeps_credentials(const std::string& from, const std::string& to);

}  // namespace mirava::http
