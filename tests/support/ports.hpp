// Local ports for tests that start servers of their own or need an address nobody answers at.
#pragma once

namespace mirava::testing {

// A port on 127.0.0.1 that nobody listens on now. Another process may take it before the
// caller uses it: a caller that starts a server on it tries again when that fails. Throws
// std::runtime_error when no port can be had.
int free_local_port();

// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts_connections(int port);

}  // namespace mirava::testing
