#pragma once
// One client link: cuts the received bytes into packets, hands each to the dispatcher in
// order, writes the replies back, and closes on a framing error, an idle or slow link or
// shutdown. Every handler runs on the connection's strand; password checks run on the
// host's login pool, large and compressed requests on its heavy pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/AsioConfig.h"
#include "server/FileTable.h"
#include "server/RequestDispatcher.h"
#include "server/ServerSession.h"
#include "server/SessionHub.h"
#include "wire/FrameCutter.h"

namespace ns {

class TServerConnection;
class TPgLockLink;

// What a connection needs from the server that accepted it.
class TConnectionHost {
public:
    virtual ~TConnectionHost() = default;
    virtual TRequestDispatcher& Dispatcher() = 0;
    virtual const TServerConfig& Config() const = 0;
    virtual TServerLog& Log() = 0;
    virtual void ConnectionClosed(TServerConnection* connection) = 0;
    // A password check for address may start: false when that address has too many under
    // way. Each true is matched by one EndLogin.
    virtual bool BeginLogin(const std::string& address) = 0;
    virtual void EndLogin(const std::string& address) = 0;
    // Runs job on the login pool.
    virtual void PostLogin(std::function<void()> job) = 0;
    // The logged-in sessions, for pushed messages.
    virtual TSessionHub& Hub() = 0;
    // The bounded pool that runs database work.
    virtual asio::any_io_executor DatabaseExecutor() = 0;
    // Runs locks and numbers of a shared storage (TDeferred::ServicesPool).
    virtual asio::any_io_executor ServicesExecutor() = 0;
    // Runs job on the pool that decodes, answers and encodes large or compressed requests.
    virtual void PostHeavy(std::function<void()> job) = 0;
    // Bytes of the frames links keep for their next file block, all links together.
    virtual TFileBudget& KeptBlockFrames() = 0;
    // The network thread's own link to the database for the statements of lock requests,
    // for a link whose socket has executor; null when there is none.
    virtual TPgLockLink* LockLinkFor(const asio::any_io_executor& executor) {
        (void)executor;
        return nullptr;
    }
};

class TServerConnection : public std::enable_shared_from_this<TServerConnection>,
                          public THubMember {
public:
    // socket's executor must be a strand of its own.
    TServerConnection(asio::ip::tcp::socket socket, TConnectionHost& host);
    ~TServerConnection() override;
    TServerConnection(const TServerConnection&) = delete;
    TServerConnection& operator=(const TServerConnection&) = delete;

    void Start();
    // Closes once what is queued has gone out (or after a short grace). Safe from any thread.
    void Stop();
    // Queues a push. Over the push queue limit the push is skipped (false) while the socket
    // still takes output, and the link is cut once it has taken none for the stall window.
    bool Deliver(TPushFrame frame) override;
    // A reload happened: the session is held to the new settings on the link's strand, and
    // closed when its login no longer stands. Safe from any thread.
    void ReviewSettings();
    // Heap bytes held by replies waiting to be sent. Safe from any thread.
    int64_t QueuedReplyBytes() const { return queuedBytes_.load(); }

    // While replies hold this much memory, no further request is read or handled, so a
    // client that does not read cannot make us buffer without end. Counted as allocated,
    // not as payload: a small reply costs a whole heap block.
    static constexpr int64_t kMaxQueuedReplyBytes = 4 << 20;
    static constexpr size_t kReadChunk = 64 << 10;
    // A payload over this size, or a compressed one (it may inflate to far more), is
    // decoded, answered and encoded on the host's heavy pool, so that the network threads
    // stay free for the pings and logins of other links.
    static constexpr int64_t kHeavyPayload = 64 << 10;

    // Where the link is in its life. Each change is made by one function:
    //   Serving  -BeginWait->  Waiting  -EndWait->  Serving   (one request answered elsewhere)
    //   Serving  -PeerFinished->  Draining  -output gone->  Closed
    //   open     -BeginStopping->  Stopping  -output gone or grace->  Closed
    //   any      -Close->  Closed
    // Stopping and Draining absorb a wait: its reply still goes out, no request follows it.
    enum class TLinkState : uint8_t { kServing, kWaiting, kDraining, kStopping, kClosed };

private:
    // A queued piece of output: one large frame, small frames written one after another, or
    // a push frame that every receiver of the push shares.
    struct TOutput {
        std::unique_ptr<TMemoryStream> Bytes;
        TPushFrame Shared;
        int64_t Held = 0;  // heap bytes counted for it
        size_t Skip = 0;   // bytes of it already written
        const uint8_t* Data() const { return Bytes ? Bytes->Memory() : Shared->data(); }
        size_t Size() const {
            return Bytes ? static_cast<size_t>(Bytes->GetSize()) : Shared->size();
        }
    };

    void ReadMore();
    void OnRead(const asio::error_code& error, size_t count);
    // Handles the packets in the bytes read, one at a time, while the queue has room.
    void ProcessReceived();
    // Cuts the next payload from the bytes read; false on a bad prefix (the link is closed).
    bool CutNext(bool& complete);
    void Dispatch(std::unique_ptr<TMemoryStream> payload);
    // Brings the session up to the last reload; false when that closed the link.
    bool ApplySettings();
    // A payload for the heavy pool: large, or compressed.
    bool IsHeavy(TMemoryStream& payload) const;
    // Hands a decoded request to its handler: relayed, password check or the dispatcher;
    // heavy ones are answered on the heavy pool.
    void Route(std::unique_ptr<TmList> request, bool compressed,
               std::unique_ptr<TMemoryStream> frame, bool heavy);
    // The heavy pool's two steps; nothing else of the link is read or handled meanwhile,
    // and the session is the pool's until the step is back on the strand.
    void ParseOffStrand(std::unique_ptr<TMemoryStream> payload);
    void AnswerOffStrand(std::unique_ptr<TmList> request, bool compressed,
                         std::optional<bool> accepted);
    // The state's transitions, on the strand.
    void BeginWait();
    // A request answered elsewhere is back on the strand: the one way a link resumes.
    // sessionBack: the heavy pool hands the session back. Unless the link closed meanwhile,
    // answer runs (it usually queues the reply; what it raises closes the link), then the
    // bytes read meanwhile are handled.
    void EndWait(bool sessionBack, const std::function<void()>& answer);
    void PeerFinished();
    void BeginStopping();
    bool IsClosed() const { return state_.load(std::memory_order_relaxed) == TLinkState::kClosed; }
    // Back on the strand after a heavy step: runs what waited for the session.
    void SessionReturned();
    // Runs step now, or once the heavy pool hands the session back.
    void WithSession(std::function<void()> step);
    void StartPasswordCheck(std::unique_ptr<TmList> request, bool compressed, bool heavy);
    // Runs a request's database work on the pool; nothing else of the link is handled
    // until its reply is queued.
    void RunDeferred(std::unique_ptr<TmList> request, bool compressed, TDeferred deferred);
    struct TDatabaseJob;
    // On the database strand: runs the job, or runs it again later while another session
    // holds the database.
    void RunDatabaseJob(const std::shared_ptr<TDatabaseJob>& job);
    // On the strand: the thread's lock link answered the job's statement (TPgLockLink::TDone).
    void StatementAnswered(const std::shared_ptr<TDatabaseJob>& job, std::exception_ptr error,
                           bool sent);
    // On the strand: the reply to a job done.
    void Answer(const std::shared_ptr<TDatabaseJob>& job);
    asio::strand<asio::any_io_executor>& StrandOf(const TDatabaseJob& job);
    // After a database request: the time limit of a transaction it opened, and the idle
    // limit of the connection, count from now.
    void WatchDatabase(const std::shared_ptr<TSessionDatabase>& database, uint64_t openTransaction);
    static constexpr std::chrono::milliseconds kBusyRetryDelay{20};
    // part: the frame's block, when it was left in its file (TFilePart).
    void FinishReply(std::unique_ptr<TMemoryStream> frame, const TDispatchOutcome& outcome,
                     const TFilePart& part = {});
    // Sends a frame whose block is still in its file straight to the socket when nothing
    // is queued before it; what the socket does not take, or all of it when something is
    // queued or the reply waits, is read in. Returns the frame to queue (from skip on), or
    // null when it is all out or the link was closed.
    std::unique_ptr<TMemoryStream> SendFromFile(std::unique_ptr<TMemoryStream> frame,
                                                const TFilePart& part, bool direct, size_t& skip);
    void Enqueue(std::unique_ptr<TMemoryStream> frame, size_t skip = 0);
    // A push: small ones are packed with other output, large ones queued without a copy, so a
    // broadcast to many sessions that read slowly is held once, not once per session.
    void EnqueuePush(TPushFrame frame);
    void Queue(TOutput output);
    // A frame that goes out after delayMs while the link goes on (a delayed pong).
    void SendLater(std::unique_ptr<TMemoryStream> frame, int32_t delayMs);
    // Writes the queue from its front: at once while the socket takes it, then
    // asynchronously.
    void WriteNext();
    // The front has gone out. False when that closed the link.
    bool FrontWritten();
    void OnWritten(const asio::error_code& error);
    // The link was active: the idle limit counts from now.
    void RestartIdleTimer();
    void ArmIdleTimer();
    void StartPacketTimer();
    void Close(const std::string& reason);
    // Close's part that needs the session: the hub, the database, open files, the log line.
    void EndSession(const std::string& reason);
    // ServerConnectionRelay.cpp: client messages and answers, and membership of the hub.
    // True when request was one of them (its reply, if any, is then queued or promised).
    bool HandleRelayed(TmList& request, bool compressed);
    void UpdateMembership();
    void QueueList(TmList& list, bool compressed);
    void NoteOutputProgress() {
        lastOutputProgress_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    static std::unique_ptr<TMemoryStream> NewFrame();
    // A frame for the next reply: the last small one sent, emptied, or a new one.
    std::unique_ptr<TMemoryStream> TakeFrame();
    // Keeps a small stream that has served its turn for the next reply or payload, so that a
    // request's round trip allocates none.
    static void Recycle(std::unique_ptr<TMemoryStream>& spare,
                        std::unique_ptr<TMemoryStream> stream);
    // A frame that has gone out: kept as the next small frame, or as the next file block's.
    void KeepFrame(std::unique_ptr<TMemoryStream> frame);

    TConnectionHost& host_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer idleTimer_;
    asio::steady_timer packetTimer_;
    asio::steady_timer delayTimer_;
    asio::steady_timer stopTimer_;
    asio::steady_timer transactionTimer_;   // the open transaction's time limit
    asio::steady_timer databaseIdleTimer_;  // closes the unused database connection
    uint64_t watchedTransaction_ = 0;       // the transaction transactionTimer_ limits
    TFrameCutter cutter_;
    std::unique_ptr<TMemoryStream> partial_;  // the payload being cut
    std::unique_ptr<TMemoryStream> sparePayload_;
    std::unique_ptr<TMemoryStream> spareFrame_;
    // The last file block's frame, while the link's last list request read a block.
    std::unique_ptr<TMemoryStream> spareBlockFrame_;
    TFileTicket spareBlockBytes_;  // its share of the host's KeptBlockFrames
    bool readingFile_ = false;
    std::unique_ptr<TmList> spareRequest_;  // decoded into again, with its entries
    TmList answer_;                         // a reply is built in it
    std::unique_ptr<uint8_t[]> readBuffer_;
    size_t readBegin_ = 0;  // bytes read but not yet cut: [readBegin_, readEnd_)
    size_t readEnd_ = 0;
    std::deque<TOutput> outbox_;  // whole frames, prefix included; the front is being written
    std::unique_ptr<TMemoryStream> delayed_;
    std::atomic<int64_t> queuedBytes_{0};
    std::atomic<int64_t> pendingPushBytes_{0};  // pushes accepted, not yet queued
    // steady_clock ticks when the socket last took output, or output began to wait.
    std::atomic<int64_t> lastOutputProgress_{0};
    int64_t peakQueuedBytes_ = 0;
    std::chrono::steady_clock::time_point idleDeadline_;
    bool idleArmed_ = false;  // a wait on idleTimer_ is pending
    uint64_t packetGeneration_ = 0;
    bool packetStarted_ = false;  // some bytes of the next packet have come
    bool reading_ = false;        // an asynchronous read is under way
    bool writing_ = false;        // an asynchronous write of the front is under way
    // Changed on the strand only; atomic so that the database strand can see a closed link
    // and stop retrying its work.
    std::atomic<TLinkState> state_{TLinkState::kServing};
    bool joined_ = false;       // a member of the hub
    bool sessionAway_ = false;  // a heavy step uses session_ on the pool
    std::vector<std::function<void()>> waitingForSession_;
    std::string hubUser_;  // the name it joined under
    bool hubAnonymous_ = false;
    TServerSession session_;
    // The session's database work, in order, on the database pool.
    asio::strand<asio::any_io_executor> databaseStrand_;
    // Locks and numbers of a shared storage, one at a time per link too.
    asio::strand<asio::any_io_executor> servicesStrand_;
    TPgLockLink* const lockLink_;  // the thread's, or null
};

}  // namespace ns
