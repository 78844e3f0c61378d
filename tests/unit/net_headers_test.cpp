// Only the net layer's own sources include libcurl: none of its headers may bring curl to the
// code that includes them. Compiling this file is the check.

#include "net/exchange.hpp"
#include "net/file_body.hpp"
#include "net/header_text.hpp"
#include "net/http.hpp"
#include "net/in_flight.hpp"
#include "net/limits.hpp"
#include "net/multiplex.hpp"
#include "net/request.hpp"
#include "net/url.hpp"

#if defined(CURLINC_CURL_H) || defined(__CURL_CURL_H) || defined(LIBCURL_VERSION)
#error "a header of the net layer includes libcurl's"
#endif
