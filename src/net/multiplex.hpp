#pragma once
// The transfers of a run with several jobs, driven together from one thread. Over TLS a server
// that speaks HTTP/2 then carries every worker's read (pages, attachment downloads) as a stream
// of one shared connection (a round trip and a handshake saved for each further connection, and
// the server sees one client rather than one per worker); requests with a body, and everything
// over HTTP/1.1, share one cache of kept-alive connections (net/exchange.cpp says why). libcurl
// multiplexes only the transfers of one multi handle, and a multi handle is driven by one thread,
// so the workers hand their transfers to that thread and wait.

#include <memory>

namespace mirava::http {

class Multiplexer {
 public:
  // Starts the thread. Throws Failure when the network library cannot.
  Multiplexer();
  // Waits for the transfers in flight, then ends the thread and closes the connections.
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Performs the transfer of `easy`, a libcurl easy handle set up as for curl_easy_perform,
  // among the others in flight, and returns its result (a CURLcode) once it is over. Its
  // callbacks run on the multiplexer's thread while the caller waits.
  int perform(void* easy);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mirava::http
