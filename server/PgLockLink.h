#pragma once
// Lock statements that a network thread sends to PostgreSQL itself, on a connection of its
// own, and whose answers it reads as they come: a lock request then costs the database's
// answer alone, with no hand-over to a database thread and back (two wake-ups of sleeping
// threads, each about as long as the answer itself).
//
// Statements run one after another in the order given. After each one is sent the thread
// polls for its answer for a short while, serving its other links' events between polls,
// before it sleeps on the socket: most answers come within that while.
//
// Whenever the link cannot take a statement now (no connection yet, the database server
// away or reconnected, too many waiting) Run says so and the caller runs the work on a
// database thread instead; the link meanwhile opens a connection there, off this thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "server/AsioConfig.h"
#include "server/PgPool.h"
#include "server/PollBudget.h"

namespace ns {

class TPgStorage;
struct TPgStatement;

class TPgLockLink {
public:
    // Called from a handler of its own on the link's thread. sent: the statement reached
    // the database, and error is null or what its answer raised; else it never went (the
    // connection was lost before its turn) and may run elsewhere.
    using TDone = std::function<void(std::exception_ptr error, bool sent)>;

    // context: the network thread's; opener: where connections are opened (they block).
    // storage: the services' shared storage once it is opened, else null.
    TPgLockLink(asio::io_context& context, std::function<TPgStorage*()> storage,
                asio::any_io_executor opener);
    ~TPgLockLink();
    TPgLockLink(const TPgLockLink&) = delete;
    TPgLockLink& operator=(const TPgLockLink&) = delete;

    // On the link's thread. False when the statement was not taken; else done is called
    // once.
    bool Run(std::shared_ptr<const TPgStatement> statement, TDone done);
    // From any thread: fails what waits, lets go of the connection and takes nothing more.
    void Close();

    // Statements waiting at most, the one being answered among them; past it Run declines.
    static constexpr size_t kMaxWaiting = 1024;
    // How long the thread polls for an answer at most before it sleeps on the socket
    // (TPollBudget: not at all while answers take longer).
    static constexpr std::chrono::microseconds kPollFor{250};
    // After a failed connect, statements go elsewhere for this long before the next try.
    static constexpr std::chrono::seconds kConnectBackOff{1};

private:
    struct TWaiting {
        std::shared_ptr<const TPgStatement> Statement;
        TDone Done;
    };

    // A connection that can take a statement now; a stale one is let go.
    bool Usable(TPgStorage& storage);
    void Connect(TPgStorage& storage);
    void Connected(TPgLease lease);
    void SendNext();
    // Sends what the socket still holds back, then polls for the answer.
    void FlushThenPoll(uint64_t sent);
    void Poll(uint64_t sent);
    // The statement sent is answered: error null or what it raised.
    void Finish(std::exception_ptr error);
    // The connection is given up: the statement sent fails with error, the others go back.
    void Drop(std::exception_ptr error);
    void LetConnectionGo();
    void Call(TDone done, std::exception_ptr error, bool sent);

    asio::io_context& context_;
    const std::function<TPgStorage*()> storage_;
    asio::any_io_executor opener_;
    // Everything below is touched on the link's thread only.
    TPgLease lease_;
    std::unique_ptr<asio::posix::stream_descriptor> socket_;  // lease_'s, not owned
    asio::steady_timer deadline_;
    std::deque<TWaiting> waiting_;  // the front one is sent when sending_
    bool sending_ = false;
    bool connecting_ = false;
    bool closed_ = false;
    uint64_t sent_ = 0;  // counts statements sent, so that a late timer knows its own
    TPollBudget pollBudget_{kPollFor};
    std::chrono::steady_clock::time_point sentAt_;
    std::chrono::steady_clock::time_point pollUntil_;
    std::chrono::steady_clock::time_point connectAfter_;
    // Handlers left queued on the context, or a connection opened after the link went,
    // find it expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ns
