#include "server/RequestServer.h"

#include "server/CommandLine.h"

namespace ns {

TRequestServer::TRequestServer(TServerConfig config, TServerLog& log)
    : config_(std::move(config)),
      log_(log),
      acceptor_(asio::make_strand(io_)),
      acceptRetry_(acceptor_.get_executor()) {
    if (!config_.UsersFile.empty())
        users_ = std::make_unique<TUserStore>(TUserStore::LoadFile(config_.UsersFile));
    dispatcher_ = std::make_unique<TRequestDispatcher>(config_, users_.get(), log_);
}

TRequestServer::~TRequestServer() {
    Stop();
}

void TRequestServer::Start() {
    if (started_) return;
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(config_.BindAddress, ec);
    if (ec) throw TConfigError("--bind: not an IP address: \"" + config_.BindAddress + "\"");
    const asio::ip::tcp::endpoint endpoint(address, config_.Port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The message is taken before the close, whose own result would overwrite ec.
        const std::string reason = ec.message();
        asio::error_code ignored;
        acceptor_.close(ignored);
        throw TConfigError("cannot listen on " + config_.BindAddress + ":" +
                           std::to_string(config_.Port) + ": " + reason);
    }
    port_ = acceptor_.local_endpoint().port();
    address_ = address.to_string();
    started_ = true;

    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_.get_executor());
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
    const int32_t threads = config_.EffectiveThreads();
    for (int32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

void TRequestServer::Accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                               if (stopping_ || error == asio::error::operation_aborted) return;
                               if (error) {
                                   // Out of descriptors and the like: try again shortly rather than
                                   // spin.
                                   log_.Line("accept failed: " + error.message());
                                   acceptRetry_.expires_after(std::chrono::milliseconds(100));
                                   acceptRetry_.async_wait([this](const asio::error_code& e) {
                                       if (!e && !stopping_) Accept();
                                   });
                                   return;
                               }
                               auto connection = std::make_shared<TServerConnection>(
                                   std::move(socket), static_cast<TConnectionHost&>(*this));
                               {
                                   // Under the lock Stop takes its snapshot with, so no link
                                   // escapes the shutdown.
                                   std::lock_guard<std::mutex> guard(connectionsLock_);
                                   if (stopping_) return;
                                   connections_[connection.get()] = connection;
                               }
                               connection->Start();
                               Accept();
                           });
}

void TRequestServer::ConnectionClosed(TServerConnection* connection) {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    connections_.erase(connection);
}

size_t TRequestServer::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    return connections_.size();
}

void TRequestServer::Stop() {
    if (!started_) return;
    std::vector<std::shared_ptr<TServerConnection>> open;
    {
        std::lock_guard<std::mutex> guard(connectionsLock_);
        if (stopping_.exchange(true)) return;
        for (auto& [raw, weak] : connections_)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    asio::post(acceptor_.get_executor(), [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        acceptRetry_.cancel();
    });
    for (auto& connection : open) connection->Stop();
    open.clear();
    work_.reset();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace ns
