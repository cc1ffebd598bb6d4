/*
 * Sends prepared lock statements to PostgreSQL over one leased connection and reads their answers
 * on a network thread. Run queues a statement, SendNext sends the front one, FlushThenPoll and
 * Poll wait for its answer, and Finish reports it and starts the next. Connect opens a connection
 * on another executor and hands it over through Connected. When the connection fails under a
 * statement, Drop empties the queue. The counter sent_ ties timers and socket waits to the
 * statement they were started for.
 */
#include "server/PgLockLink.h"

#include "server/PgLockStatements.h"
#include "server/PgStorage.h"
#include "server/ServiceError.h"

namespace ns {

TPgLockLink::TPgLockLink(asio::io_context& context, std::function<TPgStorage*()> storage,
                         asio::any_io_executor opener)
    : context_(context),
      storage_(std::move(storage)),
      opener_(std::move(opener)),
      deadline_(context) {}

TPgLockLink::~TPgLockLink() {
    LetConnectionGo();
}

void TPgLockLink::Close() {
    // Posted because the link's state belongs to its own thread; the weak pointer tells the
    // handler when the link was destroyed before it ran.
    asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        closed_ = true;
        Drop(std::make_exception_ptr(
            TServiceError(seDatabaseUnavailable, "The server is stopping")));
    });
}

void TPgLockLink::LetConnectionGo() {
    // The descriptor is libpq's: only its waits go, and it leaves the event loop.
    if (socket_) socket_->release();
    // The descriptor goes before the lease: giving the lease back may close the connection, and
    // the event loop must not still be watching it then.
    socket_.reset();
    lease_.Reset();
}

bool TPgLockLink::Usable(TPgStorage& storage) {
    if (!lease_) return false;
    // A lease opened in generation 3 is let go once a reconnect makes the generation 4, even if it
    // is not broken.
    if (lease_->Broken() || !storage.Health().Serves(lease_.Generation())) {
        LetConnectionGo();
        return false;
    }
    return true;
}

bool TPgLockLink::Run(std::shared_ptr<const TPgStatement> statement, TDone done) {
    TPgStorage* storage = storage_();
    if (closed_ || !storage || waiting_.size() >= kMaxWaiting) return false;
    // While a statement is under way the connection is not tested here; SendNext tests it before
    // the next one goes. A connect started here does not serve this call, which still returns
    // false.
    if (!sending_ && !Usable(*storage)) {
        if (!connecting_ && std::chrono::steady_clock::now() >= connectAfter_ &&
            storage->Health().IsUp())
            Connect(*storage);
        return false;
    }
    waiting_.push_back(TWaiting{std::move(statement), std::move(done)});
    if (!sending_) SendNext();
    return true;
}

void TPgLockLink::Connect(TPgStorage& storage) {
    connecting_ = true;
    asio::post(opener_, [this, &storage, alive = std::weak_ptr<bool>(alive_)] {
        TPgLease lease;
        try {
            lease = storage.Links().Acquire(false);
            for (const auto& [name, sql] : PgLockStatementTexts()) lease->Prepare(name, sql);
            lease->SetNonBlocking();
        } catch (const TServiceError&) {
            lease.Reset();
        }
        asio::post(context_, [this, alive, lease = std::move(lease)]() mutable {
            if (!alive.expired()) Connected(std::move(lease));
        });
    });
}

void TPgLockLink::Connected(TPgLease lease) {
    connecting_ = false;
    // A connection that arrives after Close is not kept: the lease parameter gives it back to the
    // pool on return.
    if (!lease || closed_) {
        connectAfter_ = std::chrono::steady_clock::now() + kConnectBackOff;
        return;
    }
    lease_ = std::move(lease);
    socket_ = std::make_unique<asio::posix::stream_descriptor>(context_, lease_->Socket());
}

void TPgLockLink::Call(TDone done, std::exception_ptr error, bool sent) {
    // Posted so that done never runs inside Run, Finish or Drop, where a callback that calls Run
    // would meet a half-changed queue.
    asio::post(context_, [done = std::move(done), error, sent] { done(error, sent); });
}

void TPgLockLink::SendNext() {
    if (closed_ || sending_ || waiting_.empty()) return;
    TPgStorage* storage = storage_();
    if (!storage || !Usable(*storage)) {
        Drop(nullptr);
        return;
    }
    const TPgStatement& statement = *waiting_.front().Statement;
    try {
        lease_->SendPrepared(statement.Name, statement.Args);
    } catch (const TServiceError&) {
        Drop(nullptr);  // it never went: all of them may run elsewhere
        return;
    }
    sending_ = true;
    // Drop raises the counter too: if statement 5 is dropped, sent_ becomes 6 and the next one
    // sent is 7, so a late handler holding 5 matches neither.
    const uint64_t sent = ++sent_;
    deadline_.expires_after(lease_->AnswerTimeout());
    deadline_.async_wait([this, sent](const asio::error_code& error) {
        // Cancelling a timer does not recall a handler already queued without an error, hence the
        // test of the number.
        if (error || sent != sent_ || !sending_) return;
        lease_->GiveUp();
        Drop(std::make_exception_ptr(
            TServiceError(seDatabaseUnavailable, "The database server did not answer in time")));
    });
    sentAt_ = std::chrono::steady_clock::now();
    pollUntil_ = sentAt_ + pollBudget_.PollFor();
    FlushThenPoll(sent);
}

void TPgLockLink::FlushThenPoll(uint64_t sent) {
    try {
        if (!lease_->Flush()) {
            socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                                [this, sent](const asio::error_code& error) {
                                    if (!error && sent == sent_ && sending_) FlushThenPoll(sent);
                                });
            return;
        }
    } catch (const TServiceError&) {
        Drop(std::current_exception());
        return;
    }
    Poll(sent);
}

void TPgLockLink::Poll(uint64_t sent) {
    if (closed_ || sent != sent_ || !sending_) return;
    try {
        if (!lease_->AnswerArrived()) {
            if (std::chrono::steady_clock::now() < pollUntil_) {
                asio::post(context_, [this, sent] { Poll(sent); });
            } else {
                socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                                    [this, sent](const asio::error_code& error) {
                                        if (!error) Poll(sent);
                                    });
            }
            return;
        }
    } catch (const TServiceError&) {
        Drop(std::current_exception());
        return;
    }
    try {
        waiting_.front().Statement->Read(lease_->TakeAnswer());
    } catch (...) {
        // Read also raises for a refusal such as a held lock; that is a complete answer, and the
        // connection stays in use for the next statement.
        if (lease_->Broken())
            Drop(std::current_exception());
        else
            Finish(std::current_exception());
        return;
    }
    Finish(nullptr);
}

void TPgLockLink::Finish(std::exception_ptr error) {
    pollBudget_.Answered(std::chrono::duration_cast<TPollBudget::TDuration>(
        std::chrono::steady_clock::now() - sentAt_));
    sending_ = false;
    deadline_.cancel();
    TWaiting answered = std::move(waiting_.front());
    waiting_.pop_front();
    Call(std::move(answered.Done), error, true);
    SendNext();
}

void TPgLockLink::Drop(std::exception_ptr error) {
    // With three waiting and the first one sent, that one gets error and sent true, since the
    // database may have run it; the other two get no error and sent false.
    if (sending_ && !waiting_.empty()) {
        Call(std::move(waiting_.front().Done), error, true);
        waiting_.pop_front();
    }
    sending_ = false;
    ++sent_;  // what is still under way for the statement is not ours any more
    deadline_.cancel();
    for (TWaiting& waiting : waiting_) Call(std::move(waiting.Done), nullptr, false);
    waiting_.clear();
    if (lease_) lease_->GiveUp();
    LetConnectionGo();
}

}  // namespace ns
