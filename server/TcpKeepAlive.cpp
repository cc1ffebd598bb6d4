/*
 * Turns on the kernel's keep-alive probes for a socket as far as the system allows: a refused
 * option is ignored and the connection goes on.
 */
#include "server/TcpKeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

namespace ns {

namespace {

constexpr int kKeepAliveProbes = 3;

}  // namespace

void ApplyTcpKeepAlive(asio::ip::tcp::socket& socket, int32_t idleSec) {
    if (idleSec <= 0) return;
    using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    using Probes = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(Idle(idleSec), ignored);
    // An idleSec of 60 gives 20 seconds; for 2 the integer division gives 0, which is raised to 1.
    socket.set_option(Interval(std::max(1, idleSec / 3)), ignored);
    socket.set_option(Probes(kKeepAliveProbes), ignored);
}

}  // namespace ns
