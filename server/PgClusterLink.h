#pragma once
// The cluster link over PostgreSQL: every instance LISTENs on one channel; a message goes
// out as a NOTIFY whose payload carries it, or, when it is too large for a notification,
// names the row of ns_push_rows that holds it. Presence (which user has sessions on which
// instance) is kept in ns_presence, whose rows belong to their instance's lease and go
// with it. The COUNTER of a broadcast comes from one sequence.
//
// One thread of its own owns the listening connection: it waits on the connection's
// socket and a wake-up descriptor, hands what arrives to the hub, sends what the hub
// queued, reaps old rows and notices instances whose lease ended. When PostgreSQL stops
// or cannot be reached it connects again with growing pauses; meanwhile Send refuses (the
// hub delivers to its own sessions only) and nothing waits on the network threads.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "server/ClusterLink.h"
#include "system/Mutex.h"

namespace ns {

class TPgLinkConnection;
class TServerLog;

struct TPgClusterSettings {
    std::string Uri;
    // The instance's name and its lease row in ns_instances (0 while it has none); the row
    // changes when the instance registers anew after its lease was lost.
    std::function<std::pair<std::string, int64_t>()> Lease;
    // What Send may queue while the thread sends; more is refused.
    size_t MaxQueuedBytes = 64u << 20;
    size_t MaxQueued = 100000;
    // Rows of large messages: kept this long, so that every live instance has read them,
    // then deleted; at most this many bytes at once in the table.
    std::chrono::seconds RowKeep{30};
    int64_t MaxRowBytes = int64_t{256} << 20;
    // A notification's payload is at most this long; larger messages go through a row.
    size_t MaxNotice = 7900;
    // How long a broadcast may wait for its COUNTER before a local one is used.
    std::chrono::milliseconds CounterWait{100};
    // How often old rows are reaped and ended leases looked for.
    std::chrono::milliseconds Housekeeping{500};
    std::chrono::milliseconds FirstRetry{100};
    std::chrono::milliseconds LastRetry{5000};
};

// The identity a message names its instance by: name and lease row, so that an instance
// started again under the same name is another one.
std::string ClusterIdentity(const std::string& name, int64_t instanceId);

// What the link did, for tests and metrics.
struct TPgClusterStats {
    uint64_t Sent = 0, Received = 0, RowsWritten = 0, RowsRead = 0, Refused = 0;
    uint64_t Connects = 0, Undecodable = 0;
};

class TPgClusterLink final : public TClusterLink {
public:
    TPgClusterLink(TPgClusterSettings settings, TServerLog& log);
    ~TPgClusterLink() override;  // stops the thread
    TPgClusterLink(const TPgClusterLink&) = delete;
    TPgClusterLink& operator=(const TPgClusterLink&) = delete;

    // Starts the thread once a sink is attached (the hub attaches itself).
    void Start();
    void Stop();

    std::string Instance() const override;
    void Attach(TClusterSink* sink) override;
    bool Send(TClusterMessage message) override;
    int32_t NextCounter() override;

    // Listening now (connected and LISTEN done): Send queues.
    bool Listening() const;
    TPgClusterStats Stats() const;

private:
    void Run();
    void Session(TPgLinkConnection& connection);
    void Wake();
    void Pause(std::chrono::milliseconds pause);
    void Deliver(const TClusterMessage& message);
    void Handle(TPgLinkConnection& connection, const std::string& payload);
    void Transmit(TPgLinkConnection& connection, const TClusterMessage& message);
    void Housekeep(TPgLinkConnection& connection);
    void LoadPresence(TPgLinkConnection& connection);
    void OpenCounter();
    int32_t LocalCounter(int64_t seen) NS_REQUIRES(counterMutex_);

    const TPgClusterSettings settings_;
    TServerLog& log_;
    int wakeFd_ = -1;

    // Held while the sink is called (never while mutex_ is): the hub's Send inside takes
    // mutex_ only.
    Mutex sinkMutex_;
    TClusterSink* sink_ NS_GUARDED_BY(sinkMutex_) = nullptr;
    mutable Mutex mutex_;
    std::string identity_ NS_GUARDED_BY(mutex_);
    int64_t instanceId_ = 0;  // the thread's own: identity_'s lease row
    std::string name_;        // the thread's own: identity_'s name
    std::deque<TClusterMessage> queue_ NS_GUARDED_BY(mutex_);
    size_t queuedBytes_ NS_GUARDED_BY(mutex_) = 0;
    bool listening_ NS_GUARDED_BY(mutex_) = false;
    bool stopping_ NS_GUARDED_BY(mutex_) = false;
    TPgClusterStats stats_ NS_GUARDED_BY(mutex_);
    std::set<std::string> liveInstances_;  // the thread's own
    // Origins heard from since the last look at the lease table; the thread's own.
    std::set<std::string> seenInstances_;
    static constexpr size_t kMaxSeenInstances = 4096;

    // Leaf: held for one nextval at most CounterWait long.
    Mutex counterMutex_;
    std::unique_ptr<TPgLinkConnection> counter_ NS_GUARDED_BY(counterMutex_);
    int64_t lastCounter_ NS_GUARDED_BY(counterMutex_) = 0;
    bool counterBroken_ NS_GUARDED_BY(counterMutex_) = true;

    std::thread thread_;
};

}  // namespace ns
