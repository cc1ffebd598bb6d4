#pragma once
// The socket server: accepts clients on one address and port and serves each on a small
// pool of threads. Start and Stop may be called from a test as well as from main.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/AsioConfig.h"
#include "server/DatabaseReleases.h"
#include "server/PgClusterLink.h"
#include "server/PgLockLink.h"
#include "server/RequestDispatcher.h"
#include "server/ServerConfig.h"
#include "server/ServerConnection.h"
#include "server/ServerLog.h"
#include "server/SessionHub.h"
#include "server/UserStore.h"
#include "system/Mutex.h"

namespace ns {

class TRequestServer : private TConnectionHost {
public:
    // Reads the users file when the configuration names one; raises TConfigError.
    TRequestServer(TServerConfig config, TServerLog& log);
    // Stops first.
    ~TRequestServer() override;
    TRequestServer(const TRequestServer&) = delete;
    TRequestServer& operator=(const TRequestServer&) = delete;

    // Binds, listens and starts the threads; raises TConfigError when the address cannot be
    // used.
    void Start();
    // Closes the listener and every link, then joins the threads. Idempotent.
    void Stop();

    uint16_t Port() const { return port_.load(); }
    // Between Start and Stop: the listener takes links.
    bool Listening() const { return port_.load() != 0 && !stopping_.load(); }
    const std::string& Address() const { return address_; }
    size_t ConnectionCount() const;
    TRequestDispatcher& Dispatcher() override { return *dispatcher_; }
    // The logged-in sessions: broadcasts, questions and server messages.
    TSessionHub& Hub() override { return *hub_; }
    // Heap bytes held by the replies queued on all links.
    int64_t QueuedReplyBytes() const;
    // Limits derived from the configuration and RLIMIT_NOFILE.
    int32_t MaxConnections() const { return maxConnections_; }
    int64_t MaxOpenFiles() const { return dispatcher_->FileBudget().Limit(); }
    // The threads that check passwords (tests post to it to keep them busy).
    asio::thread_pool& LoginPool() { return loginPool_; }
    // The threads that decode, answer and encode large or compressed requests (tests post
    // to it to keep them busy).
    asio::thread_pool& HeavyPool() { return heavyPool_; }
    // Password checks running or waiting right now, and the most there were at once.
    int32_t LoginsUnderWay() const { return loginsUnderWay_.load(); }
    // Heap kept by links for their next file block, at most --kept-block-frames.
    int64_t KeptBlockFrameBytes() const { return keptBlockFrames_.InUse(); }

private:
    const TServerConfig& Config() const override { return config_; }
    TServerLog& Log() override { return log_; }
    void ConnectionClosed(TServerConnection* connection) override;
    bool BeginLogin(const std::string& address) override;
    void EndLogin(const std::string& address) override;
    void PostLogin(std::function<void()> job) override;
    void PostHeavy(std::function<void()> job) override;
    asio::any_io_executor DatabaseExecutor() override { return databasePool_.get_executor(); }
    asio::any_io_executor ServicesExecutor() override { return servicesPool_.get_executor(); }
    TFileBudget& KeptBlockFrames() override { return keptBlockFrames_; }
    TPgLockLink* LockLinkFor(const asio::any_io_executor& executor) override;
    void Accept();
    void RetryAccept(const asio::error_code& error);
    // After a reload: every open link holds its session to the new settings.
    void ReviewSessions();
    // Lets go of expired locks now and then, also while no request comes.
    void SweepLocksLater();

    TServerConfig config_;
    TServerLog& log_;
    // Outlives every link, which gives its share back as it goes.
    TFileBudget keptBlockFrames_;
    int32_t maxConnections_ = 0;
    std::unique_ptr<TUserStore> users_;
    std::unique_ptr<TRequestDispatcher> dispatcher_;

    asio::io_context io_;  // the acceptor, the lock sweep and the hub, on one thread
    // Each network thread runs a context of its own, and a link lives on one of them, so that
    // its completions run on the thread that saw them, with no hand-over between threads.
    std::vector<std::unique_ptr<asio::io_context>> linkContexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> linkWork_;
    // On PostgreSQL: each network thread's own connection for lock statements, one for each
    // context in linkContexts_.
    std::vector<std::unique_ptr<TPgLockLink>> lockLinks_;
    size_t nextContext_ = 0;  // on the acceptor's strand
    // On PostgreSQL: the other instances' sessions, and the releases of the database.
    // The link outlives the hub, which detaches itself.
    std::unique_ptr<TPgClusterLink> cluster_;
    std::unique_ptr<TDatabaseReleases> releases_;
    std::unique_ptr<TSessionHub> hub_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    asio::steady_timer lockSweep_;  // on a strand of its own
    // On the acceptor's strand: failures in a row, and whether the full server was logged.
    int32_t acceptFailures_ = 0;
    uint64_t refusedWhileFull_ = 0;
    asio::thread_pool loginPool_;
    std::atomic<int32_t> loginsUnderWay_{0};
    // Each link has at most one job here, so its queue is bounded by the links.
    asio::thread_pool heavyPool_;
    // Destroyed before the dispatcher: work still queued lets go of its connections first.
    asio::thread_pool databasePool_;
    asio::thread_pool servicesPool_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::string address_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;

    mutable Mutex connectionsLock_;  // a leaf
    std::unordered_map<TServerConnection*, std::weak_ptr<TServerConnection>> connections_
        NS_GUARDED_BY(connectionsLock_);
    // Password checks under way per remote address.
    std::unordered_map<std::string, int32_t> loginsByAddress_ NS_GUARDED_BY(connectionsLock_);
};

}  // namespace ns
