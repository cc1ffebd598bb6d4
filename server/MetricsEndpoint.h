#pragma once
// A tiny HTTP/1.1 endpoint for Prometheus: GET /metrics answers the text format, anything
// else 404; one request per connection. Its own thread, so a slow scraper never holds up
// a link.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/AsioConfig.h"

namespace ns {

class TMetricsEndpoint {
public:
    using TRender = std::function<std::string()>;

    // address: "ADDR:PORT" ("[v6]:PORT" for IPv6); raises TConfigError when it cannot be
    // parsed or bound.
    TMetricsEndpoint(const std::string& address, TRender render);
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    uint16_t Port() const { return port_; }
    // Splits "ADDR:PORT"; raises TConfigError.
    static asio::ip::tcp::endpoint ParseAddress(const std::string& address);

private:
    void Accept();

    TRender render_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace ns
