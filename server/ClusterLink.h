#pragma once
// How the session hub reaches the sessions of the other instances of a cluster, and how
// their pushes reach it. A server on its own uses TLocalClusterLink, which reaches no one.
//
// Contract: the hub delivers to its own sessions itself and hands the link only what other
// instances must see; a link never hands a message back to the instance that sent it. Send
// never blocks a network thread: it queues, and a message that cannot be queued is lost
// (the hub's reply already counts what was reached).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/ClusterMessage.h"

namespace ns {

// What a link hands to the hub; implemented by TSessionHub. Called from the link's own
// thread, never while the link holds a lock the hub might wait for.
class TClusterSink {
public:
    virtual ~TClusterSink() = default;
    // A message from another instance.
    virtual void Receive(const TClusterMessage& message) = 0;
    // Instance's lease ended or was not renewed: its sessions are gone, questions to them
    // fail at once, questions from it are dropped.
    virtual void InstanceGone(const std::string& instance) = 0;
    // What the link knows of other instances' users may be stale (it reconnected): forget
    // it all; Presence messages follow.
    virtual void ForgetPresence() = 0;
    // This instance's users with a session, as Presence messages, to record again.
    virtual std::vector<TClusterMessage> LocalPresence() = 0;
};

class TClusterLink {
public:
    virtual ~TClusterLink() = default;
    // This instance's identity in the cluster (empty until it has one).
    virtual std::string Instance() const = 0;
    // A server on its own: no presence to announce, nothing to send.
    virtual bool Alone() const { return false; }
    // sink receives from now on until Attach(nullptr); the hub attaches itself.
    virtual void Attach(TClusterSink* sink) = 0;
    // Queues message (Origin is set by the link) for the other instances, or the one it
    // names. False when it could not be queued.
    virtual bool Send(TClusterMessage message) = 0;
    // The COUNTER of the next broadcast: unique and increasing over the cluster.
    virtual int32_t NextCounter() = 0;
};

// A server on its own: nothing to reach, counters from memory.
class TLocalClusterLink final : public TClusterLink {
public:
    std::string Instance() const override { return std::string(); }
    bool Alone() const override { return true; }
    void Attach(TClusterSink*) override {}
    bool Send(TClusterMessage) override { return true; }
    int32_t NextCounter() override {
        int32_t current = counter_.load();
        int32_t next = 0;
        do {
            next = current == INT32_MAX ? 1 : current + 1;
        } while (!counter_.compare_exchange_weak(current, next));
        return next;
    }

private:
    std::atomic<int32_t> counter_{0};
};

}  // namespace ns
