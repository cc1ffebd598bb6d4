/*
 * Lends PostgreSQL connections up to a fixed number and tracks whether the database server can be
 * reached. Acquire reuses an idle connection or opens one, and the TPgLease it returns brings it
 * back through GiveBack. Both report a lost server to TPgHealth, whose generation number lets
 * Acquire weed out connections opened before a reconnect. The counts open_ and transactions_ must
 * follow each loan and return, or the pool would refuse too early or outgrow its size.
 */
#include "server/PgPool.h"

#include <utility>

#include "server/ServiceError.h"

namespace ns {

void TPgHealth::Down(const std::string& reason) {
    bool wasUp = false;
    {
        MutexLock guard(lock_);
        // The exchange makes the callback run on the change from up to down; repeated reports just
        // replace the reason. It runs after the lock is released, so it may use this object.
        wasUp = std::exchange(up_, false);
        reason_ = reason;
    }
    if (wasUp && onDown_) onDown_();
}

void TPgHealth::Up() {
    MutexLock guard(lock_);
    up_ = true;
    ++generation_;
}

void TPgHealth::Check() {
    MutexLock guard(lock_);
    if (!up_) throw TServiceError(seDatabaseUnavailable, reason_);
}

bool TPgHealth::IsUp() {
    MutexLock guard(lock_);
    return up_;
}

bool TPgHealth::Serves(uint64_t generation) {
    MutexLock guard(lock_);
    return up_ && generation_ == generation;
}

uint64_t TPgHealth::Generation() {
    MutexLock guard(lock_);
    return generation_;
}

TPgLease::TPgLease(TPgPool* pool, std::unique_ptr<TPgConnection> connection, uint64_t generation,
                   bool transaction, TFileTicket ticket)
    : pool_(pool),
      connection_(std::move(connection)),
      generation_(generation),
      transaction_(transaction),
      ticket_(std::move(ticket)) {}

TPgLease::~TPgLease() {
    Reset();
}

TPgLease& TPgLease::operator=(TPgLease&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back first. Emptying other.pool_ then leaves a single
        // lease responsible for the return.
        Reset();
        pool_ = std::exchange(other.pool_, nullptr);
        connection_ = std::move(other.connection_);
        generation_ = other.generation_;
        transaction_ = other.transaction_;
        ticket_ = std::move(other.ticket_);
    }
    return *this;
}

void TPgLease::Reset() {
    if (!pool_) return;
    // Cleared first, so that a second Reset or the destructor finds nothing to give back.
    TPgPool* pool = std::exchange(pool_, nullptr);
    pool->GiveBack(std::move(connection_), generation_, transaction_, std::move(ticket_));
}

TPgPool::TPgPool(TPgSettings settings, int32_t size, TFileBudget* budget, TPgHealth& health,
                 std::string name)
    : settings_(std::move(settings)),
      size_(size),
      budget_(budget),
      health_(health),
      name_(std::move(name)) {}

TPgPool::~TPgPool() = default;

int32_t TPgPool::HeldByTransactions() {
    MutexLock guard(lock_);
    return transactions_;
}

int32_t TPgPool::Open() {
    MutexLock guard(lock_);
    return open_;
}

TPgLease TPgPool::Acquire(bool forTransaction) {
    health_.Check();
    // Read before connecting: if Up is called meanwhile, the new connection carries the older
    // number and is closed later rather than reused.
    const uint64_t generation = health_.Generation();
    {
        MutexLock guard(lock_);
        // With size 4, four open transactions are refused here; two transactions and two short
        // loans pass this test and meet seDatabaseBusy below.
        if (transactions_ >= size_)
            throw TServiceError(seNoFreeConnection, "No database connection is free: all " +
                                                        std::to_string(size_) +
                                                        " are held by open transactions");
        while (!idle_.empty()) {
            TIdle idle = std::move(idle_.back());
            idle_.pop_back();
            if (idle.Generation != generation || idle.Connection->Broken()) {
                --open_;  // from before the server went away: closed as it goes
                continue;
            }
            if (forTransaction) ++transactions_;
            return TPgLease(this, std::move(idle.Connection), idle.Generation, forTransaction,
                            std::move(idle.Ticket));
        }
        if (open_ >= size_)
            throw TServiceError(seDatabaseBusy, "Every database connection is in use");
        // The place is taken under the lock but the connection is opened outside it, so a slow
        // connect does not hold up other callers and parallel ones cannot exceed size_.
        ++open_;
        if (forTransaction) ++transactions_;
    }
    auto undo = [&] {
        MutexLock guard(lock_);
        --open_;
        if (forTransaction) --transactions_;
    };
    TFileTicket ticket;
    if (budget_) {
        if (!budget_->TryTake(1)) {
            undo();
            throw TServiceError(seNoDatabaseConnection,
                                "No database connection can be opened now: the server has no "
                                "descriptors to spare");
        }
        ticket = TFileTicket(budget_, 1);
    }
    try {
        auto connection = std::make_unique<TPgConnection>(settings_);
        return TPgLease(this, std::move(connection), generation, forTransaction, std::move(ticket));
    } catch (const TServiceError& e) {
        undo();
        // Other error codes leave the health alone, so the pool keeps serving.
        if (e.Code == seDatabaseUnavailable) health_.Down(e.what());
        throw;
    }
}

void TPgPool::GiveBack(std::unique_ptr<TPgConnection> connection, uint64_t generation,
                       bool transaction, TFileTicket ticket) {
    const bool broken = !connection || connection->Broken();
    // Reported before lock_ is taken, since Down may run a callback.
    if (broken && connection) health_.Down("The connection to the database server was lost");
    MutexLock guard(lock_);
    if (transaction) --transactions_;
    // A connection returned inside a transaction block is closed, since its next user would
    // otherwise run within that transaction.
    if (broken || connection->InTransactionBlock()) {
        --open_;
        return;  // closed with the unique_ptr, its descriptor given back with the ticket
    }
    idle_.push_back(TIdle{std::move(connection), generation, std::move(ticket)});
}

}  // namespace ns
