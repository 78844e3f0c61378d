// The request policy: retries with backoff for what is safe to repeat, Retry-After honoured
// when short, and the failure texts of checked calls.

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "errors.hpp"
#include "net/exchange.hpp"
#include "net/header_text.hpp"
#include "net/http.hpp"
#include "net/in_flight.hpp"
#include "utils/console.hpp"

namespace mirava::http {

namespace {

constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);

bool status_worth_retrying(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// The wait a Retry-After header asks for: seconds, or an HTTP date.
std::optional<std::chrono::seconds> retry_after(const Fields& headers) {
  const std::string* value = detail::find_header(headers, "Retry-After");
  if (value == nullptr)
    return std::nullopt;
  const std::string text(detail::trim(*value));
  if (text.empty())
    return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9)
      return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(text));
  }
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1)
    return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(0, when - std::time(nullptr)));
}

std::string describe_seconds(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::ostringstream out;
  out << ms / 1000;
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0')
      fraction.pop_back();
    out << '.' << fraction;
  }
  return out.str();
}

void wait_interruptibly(std::chrono::milliseconds wait, const CancelToken* cancel) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    throw_if_cancelled(cancel);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(WAIT_SLICE, until - now));
  }
}

}  // namespace

std::string status_failure_text(long status, const std::string& reason, const std::string& url) {
  const char* kind = status >= 400 && status < 500   ? " Client Error: "
                     : status >= 500 && status < 600 ? " Server Error: "
                                                     : " Error: ";
  return std::to_string(status) + kind + reason + " for url: " + redact_userinfo(url);
}

Response send(const Request& request, const Limits& settings) {
  throw_if_cancelled(settings.cancel.get());
  const std::string url = add_params(encode_url(request.url), request.params);

  std::string local_error;
  Body body = prepare_body(request, local_error);
  std::optional<Download> download;
  if (!request.download_to.empty())
    download.emplace(request.download_to);

  // Whether a busy answer (429, 503) already came to this request: the server's load was then
  // counted once against the run's requests in flight, and answers to the same request later
  // say nothing new of it.
  bool busy_before = false;
  for (int retry = 0;; ++retry) {
    // The place among the run's requests in flight is held for the attempt alone, never for
    // the wait before a retry.
    struct Place {
      InFlight* in_flight;
      InFlight::Answer answer;
      Place(InFlight* gate, const CancelToken* cancel) : in_flight(gate) {
        if (in_flight != nullptr)
          in_flight->enter(cancel);
      }
      ~Place() {
        if (in_flight != nullptr)
          in_flight->leave(answer);
      }
    };
    std::optional<Place> place(std::in_place, settings.in_flight.get(), settings.cancel.get());
    std::variant<Answer, TransportError> outcome =
        attempt(request, url, body, download ? &*download : nullptr, settings);
    if (!local_error.empty())
      throw Failure(local_error, FailureKind::local_file);

    const bool retries_left = request.repeatable && retry < settings.retries;
    std::chrono::milliseconds wait = settings.first_backoff * (1 << std::min(retry, 20));
    std::string reason;
    if (auto* failure = std::get_if<TransportError>(&outcome)) {
      if (!retries_left || !failure->worth_retrying)
        throw Failure(failure->text(), FailureKind::network);
      reason = failure->words;
    } else {
      auto& [response, headers] = std::get<Answer>(outcome);
      place->answer.status = response.status;
      place->answer.repeated = busy_before;
      busy_before = busy_before || InFlight::is_busy(response.status);
      // A final answer asks nobody to wait: this request waits for nothing more, and the
      // others are not held for a pause that no retry follows.
      if (!retries_left || !status_worth_retrying(response.status))
        return std::move(response);
      const auto asked = retry_after(headers);
      if (asked && *asked > settings.longest_retry_after) {
        error_line("the server asked to wait " + std::to_string(asked->count()) +
                   " s; giving up on " + request.method + " " + redact_userinfo(url) + "\n");
        return std::move(response);
      }
      if (asked)
        wait = *asked;
      place->answer.pause = wait;
      reason = std::to_string(response.status) + " " + response.reason;
    }
    place.reset();
    if (download)
      download->discard();
    error_line("↻ Retrying " + request.method + " " + redact_userinfo(url) + " in " +
               describe_seconds(wait) + " s (" + reason + ")\n");
    wait_interruptibly(wait, settings.cancel.get());
  }
}

FailureKind status_failure_kind(long status) {
  if (status == 401 || status == 403)
    return FailureKind::authentication;
  if (status == 429)
    return FailureKind::rate_limited;
  return FailureKind::server;
}

Response checked(const Request& request, const Limits& limits) {
  Response response = send(request, limits);
  if (response.status >= 400)
    throw Failure(status_failure_text(response.status, response.reason, response.url),
                  status_failure_kind(response.status));
  return response;
}

}  // namespace mirava::http
