#pragma once
// A tiny HTTP/1.1 endpoint for Prometheus and health checks: GET or HEAD /metrics answers
// the text format, /health 200 when the server is healthy and 503 with the reason when not;
// other methods 405, other paths 404; one request per connection. Its own thread, so a slow scraper
// never holds up a link. Scrapers are few and quick, so it keeps only a handful of connections,
// each for a few seconds: its descriptors come out of the server's reserve, and idle clients of it
// can never take what the main port needs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/AsioConfig.h"

namespace ns {

struct TMetricsLimits {
    int32_t MaxConnections = 8;  // more are closed as soon as they are accepted
    // The request head must have come within this; then the answer must be out within it.
    std::chrono::milliseconds RequestTimeout = std::chrono::seconds(5);
};

class TMetricsEndpoint {
public:
    using TRender = std::function<std::string()>;
    // Why the server is not healthy, or empty; none: always healthy.
    using THealth = std::function<std::string()>;

    // address: "ADDR:PORT" ("[v6]:PORT" for IPv6); raises TConfigError when it cannot be
    // parsed or bound.
    TMetricsEndpoint(const std::string& address, TRender render, TMetricsLimits limits = {},
                     THealth health = {});
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    uint16_t Port() const { return port_; }
    // Splits "ADDR:PORT"; raises TConfigError.
    static asio::ip::tcp::endpoint ParseAddress(const std::string& address);

private:
    void Accept();

    TRender render_;
    THealth health_;
    const TMetricsLimits limits_;
    // Connections being served; shared with them, as the last ones may go when io_ does.
    // Only touched on the endpoint's thread.
    std::shared_ptr<int32_t> open_ = std::make_shared<int32_t>(0);
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace ns
