/*
 * Serves metrics and health over HTTP from one thread that runs io_. The constructor binds the
 * address, queues the first accept and only then starts the thread; Accept then queues itself
 * again after each connection. A connection becomes a TScrape, which its own pending handlers keep
 * alive until it has answered or timed out. Handlers run one at a time on that thread, so the
 * count of open scrapes needs no lock, but a slow render or health callback holds up the other
 * scrapes.
 */
#include "server/MetricsEndpoint.h"

#include <charconv>

#include "server/CommandLine.h"

namespace ns {

namespace {

// The read fails once this many bytes hold no blank line, and the client then gets no answer.
constexpr size_t kMaxRequestHead = 8192;

// One scrape: read the request head, answer, close. Counted in open while it lives.
class TScrape : public std::enable_shared_from_this<TScrape> {
public:
    // render and health are kept as references into the endpoint, which declares them before io_,
    // so they outlive the scrapes that io_ still holds when it is destroyed.
    TScrape(asio::ip::tcp::socket socket, const TMetricsEndpoint::TRender& render,
            const TMetricsEndpoint::THealth& health, std::shared_ptr<int32_t> open)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          render_(render),
          health_(health),
          open_(std::move(open)) {
        ++*open_;
    }
    ~TScrape() { --*open_; }
    TScrape(const TScrape&) = delete;
    TScrape& operator=(const TScrape&) = delete;

    // Apart from the constructor because shared_from_this works only once a shared_ptr owns the
    // object.
    void Start(std::chrono::milliseconds timeout) {
        timeout_ = timeout;
        Expire();
        asio::async_read_until(socket_, asio::dynamic_buffer(head_, kMaxRequestHead), "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& error, size_t) {
                                   if (!error) self->Answer();
                               });
    }

private:
    // Closes the socket after the time-out, which ends whatever read or write is waiting.
    void Expire() {
        // Setting a new expiry cancels the wait before it, whose handler then gets an error and
        // leaves the socket alone. So Answer can call this again to start a fresh period for the
        // write.
        timer_.expires_after(timeout_);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) {
                asio::error_code ignored;
                self->socket_.close(ignored);
            }
        });
    }

    void Answer() {
        // The views point into head_, which must stay unchanged while they are in use. "GET
        // /metrics?x=1 HTTP/1.1" gives method GET and path /metrics. A line without a space is all
        // method with an empty path, and ends as 404.
        const std::string_view head(head_);
        const std::string_view line = head.substr(0, head.find("\r\n"));
        const size_t space = line.find(' ');
        const std::string_view method = line.substr(0, space);
        std::string_view path =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        path = path.substr(0, path.find(' '));
        path = path.substr(0, path.find('?'));
        const bool known = path == "/metrics" || path == "/health";
        const bool headOnly = method == "HEAD";
        std::string status = "404 Not Found";
        std::string body = "not found\n";
        std::string type = "text/plain; charset=utf-8";
        std::string extra;
        // Only known paths get 405; a POST to an unknown path is a 404.
        if (known && method != "GET" && !headOnly) {
            status = "405 Method Not Allowed";
            body = "method not allowed\n";
            extra = "Allow: GET, HEAD\r\n";
        } else if (path == "/metrics") {
            status = "200 OK";
            body = render_();
            type = "text/plain; version=0.0.4; charset=utf-8";
        } else if (path == "/health") {
            const std::string problem = health_ ? health_() : std::string();
            status = problem.empty() ? "200 OK" : "503 Service Unavailable";
            body = problem.empty() ? "ok\n" : "unavailable: " + problem + "\n";
        }
        // HEAD: the head GET would get, without the body.
        reply_ = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + (headOnly ? "" : body);
        // A scraper that stops reading keeps the socket no longer than one that never asked.
        Expire();
        // reply_ is a member because async_write needs the bytes to stay in place until it
        // completes.
        asio::async_write(socket_, asio::buffer(reply_),
                          [self = shared_from_this()](const asio::error_code&, size_t) {
                              asio::error_code ignored;
                              self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                              self->socket_.close(ignored);
                              // The waiting timer holds a reference too; without the cancel the
                              // finished scrape would count as open until the time-out.
                              self->timer_.cancel();
                          });
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    const TMetricsEndpoint::TRender& render_;
    const TMetricsEndpoint::THealth& health_;
    std::shared_ptr<int32_t> open_;
    std::chrono::milliseconds timeout_{};
    std::string head_;
    std::string reply_;
};

}  // namespace

asio::ip::tcp::endpoint TMetricsEndpoint::ParseAddress(const std::string& address) {
    // The last colon separates the port, since an IPv6 address has colons itself: "[::1]:9090"
    // gives host ::1 and port 9090.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw TConfigError("--metrics: expected ADDR:PORT, got \"" + address + "\"");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string portText = address.substr(colon + 1);
    unsigned port = 0;
    // from_chars takes neither a sign nor leading spaces, and stopping before the end refuses
    // "80x". Port 0 passes: the system then picks one, and Port() tells which.
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
        port > 65535)
        throw TConfigError("--metrics: bad port in \"" + address + "\"");
    asio::error_code error;
    const asio::ip::address ip = asio::ip::make_address(host, error);
    if (error) throw TConfigError("--metrics: not an IP address: \"" + host + "\"");
    return {ip, static_cast<uint16_t>(port)};
}

TMetricsEndpoint::TMetricsEndpoint(const std::string& address, TRender render,
                                   TMetricsLimits limits, THealth health)
    : render_(std::move(render)),
      health_(std::move(health)),
      limits_(limits),
      acceptor_(io_),
      acceptRetry_(io_) {
    const asio::ip::tcp::endpoint endpoint = ParseAddress(address);
    asio::error_code ec;
    // Each step runs only if the one before it succeeded, so ec holds the first failure. No thread
    // exists yet when this throws, so there is none to join.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw TConfigError("--metrics: cannot listen on " + address + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    // Has to come before the thread starts: run() returns at once when there is no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
}

TMetricsEndpoint::~TMetricsEndpoint() {
    asio::post(io_, [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        acceptRetry_.cancel();
    });
    // run() returns after the handler under way, so scrapes not yet answered are cut off. The join
    // must come before the members go, as handlers use them.
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void TMetricsEndpoint::Accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        // Returning without another Accept ends the chain.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors and the like: the client waits in the backlog, and trying
            // again at once would only spin.
            acceptRetry_.expires_after(std::chrono::milliseconds(100));
            acceptRetry_.async_wait([this](const asio::error_code& e) {
                if (!e && acceptor_.is_open()) Accept();
            });
            return;
        }
        // With the limit at 8, the ninth connection is closed unanswered while eight are open. The
        // count rises in the TScrape constructor, so the next accept already sees it.
        if (*open_ < limits_.MaxConnections) {
            std::make_shared<TScrape>(std::move(socket), render_, health_, open_)
                ->Start(limits_.RequestTimeout);
        } else {
            // Closed at once: the descriptor goes back before anything else is accepted.
            asio::error_code ignored;
            socket.close(ignored);
        }
        Accept();
    });
}

}  // namespace ns
