#pragma once
// TCP keep-alive on accepted sockets, so that links of vanished clients are reclaimed
// without waiting for the idle limit.
#include <cstdint>

#include "server/AsioConfig.h"

namespace ns {

// SO_KEEPALIVE with the first probe after idleSec of silence, then every third of it (at
// least 1 s), 3 probes: a vanished client's link goes after about twice idleSec. 0 leaves
// the socket as it is.
void ApplyTcpKeepAlive(asio::ip::tcp::socket& socket, int32_t idleSec);

}  // namespace ns
