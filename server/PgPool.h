#pragma once
// A bounded pool of PostgreSQL connections, opened as needed up to its size, each charged
// one descriptor against the server's budget. A connection is lent for one use (a request
// outside a transaction) or held for a transaction; nothing ever waits for one: when none
// is free the call is refused at once, and the caller may try again later off its thread.
// Safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/FileTable.h"
#include "server/PgConnection.h"
#include "system/Mutex.h"

namespace ns {

// Whether the database server is reachable, as the instance's lease loop last found it;
// while it is not, every pool refuses at once with the reason (ERRCODE 80). Connections
// opened before the last reconnect are dropped when they come back.
class TPgHealth {
public:
    // Called, outside the lock, when Down follows Up; set before the health is shared.
    void SetOnDown(std::function<void()> onDown) { onDown_ = std::move(onDown); }
    void Down(const std::string& reason);
    void Up();
    // Raises TServiceError seDatabaseUnavailable while down.
    void Check();
    bool IsUp();
    uint64_t Generation();
    // Up, and no reconnect since a connection of generation was opened.
    bool Serves(uint64_t generation);

private:
    Mutex lock_;  // a leaf
    bool up_ NS_GUARDED_BY(lock_) = false;
    std::string reason_ NS_GUARDED_BY(lock_) = "The database server has not been reached yet";
    uint64_t generation_ NS_GUARDED_BY(lock_) = 0;
    std::function<void()> onDown_;
};

class TPgPool;

// A lent connection, given back when destroyed (closed instead when it broke).
class TPgLease {
public:
    TPgLease() = default;
    TPgLease(TPgPool* pool, std::unique_ptr<TPgConnection> connection, uint64_t generation,
             bool transaction, TFileTicket ticket);
    ~TPgLease();
    TPgLease(TPgLease&& other) noexcept { *this = std::move(other); }
    TPgLease& operator=(TPgLease&& other) noexcept;
    TPgConnection& operator*() { return *connection_; }
    TPgConnection* operator->() { return connection_.get(); }
    explicit operator bool() const { return connection_ != nullptr; }
    // The database server's reconnect count (TPgHealth::Generation) it was opened in.
    uint64_t Generation() const { return generation_; }
    // Gives the connection back now.
    void Reset();

private:
    TPgPool* pool_ = nullptr;
    std::unique_ptr<TPgConnection> connection_;
    uint64_t generation_ = 0;
    bool transaction_ = false;
    TFileTicket ticket_;
};

class TPgPool {
public:
    // name: for the refusals' texts ("sessions", "services").
    TPgPool(TPgSettings settings, int32_t size, TFileBudget* budget, TPgHealth& health,
            std::string name);
    ~TPgPool();

    // A connection, opened now when none is idle and the pool has room. Raises
    // TServiceError: 80 while the server is down or the connection fails; 84 for a
    // transaction (or any use) when every connection is held by open transactions; 81 when
    // all are in use for the moment; 83 when the descriptor budget has no room.
    TPgLease Acquire(bool forTransaction);
    int32_t Size() const { return size_; }
    int32_t HeldByTransactions();
    int32_t Open();

private:
    friend class TPgLease;
    void GiveBack(std::unique_ptr<TPgConnection> connection, uint64_t generation, bool transaction,
                  TFileTicket ticket);

    const TPgSettings settings_;
    const int32_t size_;
    TFileBudget* budget_;
    TPgHealth& health_;
    const std::string name_;
    Mutex lock_;  // a leaf but for the health's
    struct TIdle {
        std::unique_ptr<TPgConnection> Connection;
        uint64_t Generation;
        TFileTicket Ticket;
    };
    std::vector<TIdle> idle_ NS_GUARDED_BY(lock_);
    int32_t open_ NS_GUARDED_BY(lock_) = 0;  // idle, lent or being opened
    int32_t transactions_ NS_GUARDED_BY(lock_) = 0;
};

}  // namespace ns
