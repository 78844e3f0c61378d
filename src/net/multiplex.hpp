#pragma once
// The transfers of a run with several jobs, driven together from one thread. Over TLS a server
// that speaks HTTP/2 then carries every worker's read (pages, attachment downloads) as a stream
// of one shared connection (a round trip and a handshake saved for each further connection, and
// the server sees one client rather than one per worker); requests with a body, and everything
// over HTTP/1.1, share one cache of kept-alive connections (net/exchange.cpp says why). libcurl
// multiplexes only the transfers of one multi handle, and a multi handle is driven by one thread,
// so the workers hand their transfers to that thread and wait.

#include <memory>
#include <string_view>

namespace mirava::http {

class Multiplexer {
 public:
  // Starts the thread. `workers` is how many transfers may be in flight at once: the cache of
  // kept-alive connections holds as many for each server the run talks to (and one more), so
  // that a worker's connection is still there when it comes back from a pause. Throws Failure
  // when the network library cannot start.
  explicit Multiplexer(int workers);
  // Waits for the transfers in flight, then ends the thread and closes the connections.
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Performs the transfer of `easy`, a libcurl easy handle set up as for curl_easy_perform,
  // among the others in flight, and returns its result (a CURLcode) once it is over. Its
  // callbacks run on the multiplexer's thread while the caller waits.
  int perform(void* easy);

  // Whether reads go as HTTP/2 streams where TLS negotiates it: http2_reads of this run's
  // MIRAVA_HTTP2 and libcurl, decided once when the multiplexer starts.
  bool reads_over_http2() const { return reads_over_http2_; }

  struct State;

 private:
  std::unique_ptr<State> state_;
  bool reads_over_http2_ = false;
};

// Whether a run with several jobs lets its reads go as streams of a shared HTTP/2 connection.
// `setting` is MIRAVA_HTTP2 ("on" or "off"; anything else leaves the choice to the library's
// version), `libcurl_version` libcurl's version number (0xXXYYZZ). Before 8.7.0 libcurl's HTTP/2
// streams now and then stalled until the stall limit when several shared a connection, and a
// body sent as one of them could reach the server other than it was given; HTTP/1.1 over
// kept-alive connections is as fast for this work, so older versions keep to it.
bool http2_reads(std::string_view setting, unsigned libcurl_version);

// How many idle connections the multiplexer keeps for `workers`. libcurl's own default follows
// the transfers attached at the moment (four for each): while most workers sit in the pause
// after a download, or read the next file from disk, that is a handful, and the connections of
// the others are closed, to be opened again a moment later (two more round trips each over
// TLS). The run talks to two services, so each gets room for every worker and one more.
long connection_cache_size(int workers);

}  // namespace mirava::http
