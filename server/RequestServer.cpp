#include "server/RequestServer.h"

#include "server/DatabaseUri.h"
#include "server/PgStorage.h"

#include <sys/resource.h>

#include <algorithm>

#include "server/ClientMessages.h"
#include "server/CommandLine.h"

namespace ns {

namespace {

// Descriptors kept for everything but links, served files and sessions' database
// connections: the standard streams, the listener, the event loop, the served folder while a
// file is being opened, the storage's own connections, the database's shared-memory index and
// lock file, and room for accept to take a link it then closes when the server is full.
constexpr int64_t kReservedDescriptors = 64;

int64_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return int64_t(1) << 20;
    return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

TRequestServer::TRequestServer(TServerConfig config, TServerLog& log)
    : config_(std::move(config)),
      log_(log),
      keptBlockFrames_(config_.KeptBlockFrames),
      acceptor_(asio::make_strand(io_)),
      acceptRetry_(acceptor_.get_executor()),
      lockSweep_(asio::make_strand(io_)),
      loginPool_(static_cast<size_t>(std::max(config_.LoginThreads, 1))),
      heavyPool_(static_cast<size_t>(std::max(config_.HeavyThreads, 1))),
      databasePool_(static_cast<size_t>(std::max(config_.DbThreads, 1))),
      servicesPool_(static_cast<size_t>(TServices::kServicesThreads)) {
    if (!config_.UsersFile.empty())
        users_ = std::make_unique<TUserStore>(TUserStore::LoadFile(config_.UsersFile));
    // Links and open files share what the process may open: half of what is left after the
    // reserve at most goes to links, the rest to files and database connections.
    // The metrics endpoint's connections, and its listener, come out of the reserve too.
    const int64_t reserved =
        kReservedDescriptors +
        (config_.MetricsAddress.empty() ? 0 : int64_t(config_.MetricsMaxConnections) + 1);
    const int64_t available = std::max<int64_t>(DescriptorLimit() - reserved, 2);
    maxConnections_ =
        static_cast<int32_t>(std::clamp<int64_t>(available / 2, 1, config_.MaxConnections));
    int64_t maxOpenFiles = available - maxConnections_;
    if (config_.MaxOpenFiles > 0)
        maxOpenFiles = std::min<int64_t>(maxOpenFiles, config_.MaxOpenFiles);
    dispatcher_ = std::make_unique<TRequestDispatcher>(config_, users_.get(), log_, maxOpenFiles);
    if (IsPostgresUri(config_.DatabasePath)) {
        TPgClusterSettings cluster;
        cluster.Uri = config_.DatabasePath;
        // The instance's lease comes with the storage, once it is opened and registered.
        TServices& services = dispatcher_->Services();
        cluster.Lease = [&services]() -> std::pair<std::string, int64_t> {
            const TPgStorage* storage = services.OpenedPgStorage();
            if (!storage) return {std::string(), 0};
            return {storage->InstanceName(), storage->Instance()};
        };
        cluster_ = std::make_unique<TPgClusterLink>(cluster, log_);
        releases_ = std::make_unique<TDatabaseReleases>(
            config_.DatabasePath, config_.Root, log_, [&services] {
                const TPgStorage* storage = services.OpenedPgStorage();
                return storage && storage->Instance() != 0;
            });
        dispatcher_->SetDatabaseVersions([releases = releases_.get()](std::string_view product) {
            return releases->Find(product);
        });
    }
    hub_ = std::make_unique<TSessionHub>(io_.get_executor(), PushLimits(config_), cluster_.get());
    dispatcher_->OnReload([this] { ReviewSessions(); });
}

void TRequestServer::ReviewSessions() {
    std::vector<std::shared_ptr<TServerConnection>> open;
    {
        MutexLock guard(connectionsLock_);
        for (auto& [raw, weak] : connections_)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    for (auto& connection : open) connection->ReviewSettings();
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
    asio::post(lockSweep_.get_executor(), [this] { SweepLocksLater(); });
    if (cluster_) cluster_->Start();
    if (releases_) releases_->Start();
    const int32_t threads = config_.EffectiveThreads();
    for (int32_t i = 0; i < threads; ++i) {
        linkContexts_.push_back(std::make_unique<asio::io_context>(1));
        linkWork_.push_back(asio::make_work_guard(*linkContexts_.back()));
        if (IsPostgresUri(config_.DatabasePath))
            lockLinks_.push_back(std::make_unique<TPgLockLink>(
                *linkContexts_.back(),
                [&services = dispatcher_->Services()] { return services.OpenedPgStorage(); },
                servicesPool_.get_executor()));
    }
    threads_.emplace_back([this] { io_.run(); });
    for (auto& context : linkContexts_)
        threads_.emplace_back([context = context.get()] { context->run(); });
}

void TRequestServer::Accept() {
    asio::io_context& context = *linkContexts_[nextContext_++ % linkContexts_.size()];
    acceptor_.async_accept(asio::make_strand(context), [this](const asio::error_code& error,
                                                              asio::ip::tcp::socket socket) {
        if (stopping_ || error == asio::error::operation_aborted) return;
        if (error) {
            RetryAccept(error);
            return;
        }
        if (acceptFailures_ > 0) {
            log_.Event(
                TLogLevel::Info,
                "accepting again after " + std::to_string(acceptFailures_) + " failed accepts",
                "accepting again", {{"failed_accepts", int64_t{acceptFailures_}}});
            acceptFailures_ = 0;
        }
        std::shared_ptr<TServerConnection> connection;
        {
            // Under the lock Stop takes its snapshot with, so no link escapes the shutdown.
            MutexLock guard(connectionsLock_);
            if (stopping_) return;
            if (connections_.size() < static_cast<size_t>(maxConnections_)) {
                connection = std::make_shared<TServerConnection>(
                    std::move(socket), static_cast<TConnectionHost&>(*this));
                connections_[connection.get()] = connection;
                dispatcher_->Metrics().LinkOpened();
            }
        }
        if (!connection) {
            // Closed at once: the client learns at once rather than wait for an answer.
            asio::error_code ignored;
            socket.close(ignored);
            if (refusedWhileFull_++ == 0)
                log_.Event(TLogLevel::Info,
                           "server full (" + std::to_string(maxConnections_) +
                               " links): refusing new links",
                           "server full: refusing new links",
                           {{"max_connections", int64_t{maxConnections_}}});
            Accept();
            return;
        }
        if (refusedWhileFull_ > 0) {
            log_.Event(TLogLevel::Info,
                       "accepting again; " + std::to_string(refusedWhileFull_) +
                           " links refused while full",
                       "accepting again",
                       {{"refused_while_full", static_cast<int64_t>(refusedWhileFull_)}});
            refusedWhileFull_ = 0;
        }
        connection->Start();
        Accept();
    });
}

void TRequestServer::SweepLocksLater() {
    lockSweep_.expires_after(std::chrono::seconds(1));
    lockSweep_.async_wait([this](const asio::error_code& error) {
        if (error || stopping_) return;
        dispatcher_->Services().Locks().Sweep();
        SweepLocksLater();
    });
}

void TRequestServer::RetryAccept(const asio::error_code& error) {
    // Out of descriptors and the like: the waiting link stays in the backlog, so try again
    // later, waiting longer each time, and say so once.
    if (acceptFailures_++ == 0)
        log_.Event(TLogLevel::Info, "accept failed: " + error.message() + "; backing off",
                   "accept failed; backing off", {{"error", error.message()}});
    const int32_t shift = std::min(acceptFailures_ - 1, 5);
    acceptRetry_.expires_after(
        std::min(std::chrono::milliseconds(100 << shift), std::chrono::milliseconds(2000)));
    acceptRetry_.async_wait([this](const asio::error_code& e) {
        if (!e && !stopping_) Accept();
    });
}

bool TRequestServer::BeginLogin(const std::string& address) {
    MutexLock guard(connectionsLock_);
    int32_t& count = loginsByAddress_[address];
    if (count >= config_.LoginsPerAddress) return false;
    ++count;
    ++loginsUnderWay_;
    return true;
}

void TRequestServer::EndLogin(const std::string& address) {
    MutexLock guard(connectionsLock_);
    const auto it = loginsByAddress_.find(address);
    if (it != loginsByAddress_.end() && --it->second <= 0) loginsByAddress_.erase(it);
    --loginsUnderWay_;
}

void TRequestServer::PostLogin(std::function<void()> job) {
    asio::post(loginPool_, std::move(job));
}

void TRequestServer::PostHeavy(std::function<void()> job) {
    asio::post(heavyPool_, std::move(job));
}

void TRequestServer::ConnectionClosed(TServerConnection* connection) {
    MutexLock guard(connectionsLock_);
    connections_.erase(connection);
}

int64_t TRequestServer::QueuedReplyBytes() const {
    MutexLock guard(connectionsLock_);
    int64_t total = 0;
    for (const auto& [raw, weak] : connections_)
        if (auto connection = weak.lock()) total += connection->QueuedReplyBytes();
    return total;
}

size_t TRequestServer::ConnectionCount() const {
    MutexLock guard(connectionsLock_);
    return connections_.size();
}

void TRequestServer::Stop() {
    if (!started_) return;
    std::vector<std::shared_ptr<TServerConnection>> open;
    {
        MutexLock guard(connectionsLock_);
        if (stopping_.exchange(true)) return;
        for (auto& [raw, weak] : connections_)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    asio::post(acceptor_.get_executor(), [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        acceptRetry_.cancel();
    });
    asio::post(lockSweep_.get_executor(), [this] { lockSweep_.cancel(); });
    for (auto& connection : open) connection->Stop();
    open.clear();
    for (auto& link : lockLinks_) link->Close();
    if (releases_) releases_->Stop();
    if (cluster_) cluster_->Stop();
    // Checks under way post their verdicts to the links' strands, so they end first.
    loginPool_.join();
    // Heavy steps under way post their results to the links' strands too.
    heavyPool_.join();
    work_.reset();
    linkWork_.clear();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Work under way ends (its replies are dropped); closed sessions roll back.
    databasePool_.join();
    servicesPool_.join();
    // Connections that were being opened for them are back by now.
    lockLinks_.clear();
}

TPgLockLink* TRequestServer::LockLinkFor(const asio::any_io_executor& executor) {
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (size_t i = 0; i < lockLinks_.size(); ++i)
        if (context == linkContexts_[i].get()) return lockLinks_[i].get();
    return nullptr;
}

}  // namespace ns
