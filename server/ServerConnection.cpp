#include "server/ServerConnection.h"

#include "server/PgLockLink.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "encoding/ListFormat.h"
#include "server/FileBlockSend.h"
#include "server/ServiceError.h"
#include "server/Services.h"
#include "server/TcpKeepAlive.h"
#include "wire/PacketTypes.h"

namespace ns {

namespace {

std::string AddressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

// Replies up to this size are copied behind the ones before them, so that a flood of small
// replies costs their bytes and not a heap block each; larger ones are queued as they are.
constexpr int64_t kSmallFrame = 16 << 10;
constexpr int64_t kCoalescedChunk = 64 << 10;
// What a queued stream costs besides its bytes: the object and its queue slot.
constexpr int64_t kOutputOverhead = sizeof(TMemoryStream) + 64;
// Streams up to this many heap bytes are kept for reuse, one of each kind per link.
constexpr int64_t kRecycledStream = 4 << 10;
// While a link reads a file, the frame of its last block is kept for the next one up to
// this size, so that reading a block allocates nothing.
constexpr int64_t kKeptBlockFrame = (2 << 20) + (64 << 10);
// How long a stopping server waits for a link's queued output.
constexpr auto kStopGrace = std::chrono::seconds(2);

int64_t HeldBy(TMemoryStream& stream) {
    return kOutputOverhead + static_cast<int64_t>(malloc_usable_size(stream.Memory()));
}

TServerSession MakeSession(asio::ip::tcp::socket& socket, const TServerConfig& config,
                           TFileBudget& budget) {
    const int32_t maxAliases = config.MaxAliases;
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return TServerSession("", "?", maxAliases, &budget);
    const std::string address = AddressText(peer.address());
    const std::string name =
        (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
        std::to_string(peer.port());
    return TServerSession(address, name, maxAliases, &budget);
}

}  // namespace

TServerConnection::TServerConnection(asio::ip::tcp::socket socket, TConnectionHost& host)
    : host_(host),
      socket_(std::move(socket)),
      idleTimer_(socket_.get_executor()),
      packetTimer_(socket_.get_executor()),
      delayTimer_(socket_.get_executor()),
      stopTimer_(socket_.get_executor()),
      transactionTimer_(socket_.get_executor()),
      databaseIdleTimer_(socket_.get_executor()),
      cutter_(host.Config().MaxPacketSize),
      partial_(std::make_unique<TMemoryStream>()),
      readBuffer_(std::make_unique_for_overwrite<uint8_t[]>(kReadChunk)),
      session_(MakeSession(socket_, host.Config(), host.Dispatcher().FileBudget())),
      databaseStrand_(asio::make_strand(host.DatabaseExecutor())),
      servicesStrand_(asio::make_strand(host.ServicesExecutor())),
      lockLink_(host.LockLinkFor(socket_.get_executor())) {}

TServerConnection::~TServerConnection() {
    // glibc keeps freed heap for reuse; a large backlog is handed back to the system.
    if (peakQueuedBytes_ >= kMaxQueuedReplyBytes / 2) malloc_trim(0);
}

void TServerConnection::Start() {
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Replies are first written directly (WriteNext), which must not block the thread.
    socket_.non_blocking(true, ec);
    ApplyTcpKeepAlive(socket_, host_.Config().TcpKeepAliveSec);
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->RestartIdleTimer();
        self->ReadMore();
    });
}

void TServerConnection::Stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->BeginStopping(); });
}

void TServerConnection::BeginWait() {
    if (state_ == TLinkState::kServing) state_ = TLinkState::kWaiting;
}

void TServerConnection::EndWait(bool sessionBack, const std::function<void()>& answer) {
    if (state_ == TLinkState::kWaiting) state_ = TLinkState::kServing;
    // What waited for the session (a review, the end of a closed link) runs first.
    if (sessionBack) SessionReturned();
    if (IsClosed()) return;
    try {
        answer();
    } catch (const std::exception& e) {
        Close(std::string("internal error: ") + e.what());
        return;
    }
    ProcessReceived();
}

void TServerConnection::PeerFinished() {
    if (state_ == TLinkState::kServing) state_ = TLinkState::kDraining;
    ProcessReceived();
}

void TServerConnection::BeginStopping() {
    if (IsClosed() || state_ == TLinkState::kStopping) return;
    // Notices queued before the stop (a shutdown message) still go out, briefly.
    if (outbox_.empty()) {
        Close("server stopping");
        return;
    }
    state_ = TLinkState::kStopping;
    stopTimer_.expires_after(kStopGrace);
    stopTimer_.async_wait(
        [self = shared_from_this()](const asio::error_code&) { self->Close("server stopping"); });
}

void TServerConnection::ReadMore() {
    reading_ = true;
    readBegin_ = readEnd_ = 0;
    socket_.async_read_some(
        asio::buffer(readBuffer_.get(), kReadChunk),
        [self = shared_from_this()](const asio::error_code& error, size_t count) {
            self->OnRead(error, count);
        });
}

void TServerConnection::OnRead(const asio::error_code& error, size_t count) {
    reading_ = false;
    if (IsClosed()) return;
    if (error == asio::error::eof) {
        PeerFinished();
        return;
    }
    if (error) {
        Close("read error: " + error.message());
        return;
    }
    RestartIdleTimer();
    readEnd_ = count;
    ProcessReceived();
}

bool TServerConnection::CutNext(bool& complete) {
    // Before a login only a small packet is taken: the cutter sizes the payload up front.
    const TServerConfig& config = host_.Config();
    cutter_.SetMaxPayloadSize(session_.LoggedIn
                                  ? config.MaxPacketSize
                                  : std::min(config.MaxPacketSize, config.PreLoginLimit));
    TFrameCutter::TCut cut{};
    try {
        cut = cutter_.Cut(readBuffer_.get() + readBegin_, readEnd_ - readBegin_, *partial_);
    } catch (const std::exception&) {
        return false;  // no memory for the payload: the link's data can no longer be cut
    }
    readBegin_ += cut.Consumed;
    if (cut.Result == TFrameCutter::kBadPrefix) return false;
    complete = cut.Result == TFrameCutter::kComplete;
    if (complete) {
        packetStarted_ = false;
        ++packetGeneration_;
    } else if (cut.Consumed > 0 && !packetStarted_) {
        packetStarted_ = true;
        StartPacketTimer();
    }
    return true;
}

void TServerConnection::ProcessReceived() {
    // Packets are cut one at a time, so bytes not yet handled stay in the read buffer
    // instead of becoming a queue of payloads.
    while (state_ == TLinkState::kServing && readBegin_ < readEnd_ &&
           queuedBytes_.load() < kMaxQueuedReplyBytes) {
        bool complete = false;
        if (!CutNext(complete)) {
            Close("framing error (bad length or packet over " +
                  std::to_string(cutter_.MaxPayloadSize()) + " bytes)");
            return;
        }
        if (!complete) break;
        std::unique_ptr<TMemoryStream> payload = std::move(partial_);
        partial_ = sparePayload_ ? std::move(sparePayload_) : std::make_unique<TMemoryStream>();
        Dispatch(std::move(payload));
    }
    if (state_ == TLinkState::kDraining) {
        if (outbox_.empty()) Close("closed by peer");
        return;
    }
    if (state_ != TLinkState::kServing || readBegin_ < readEnd_) return;
    if (!reading_) ReadMore();
}

std::unique_ptr<TMemoryStream> TServerConnection::NewFrame() {
    auto frame = std::make_unique<TMemoryStream>();
    // Room for the length prefix, known once the reply is written.
    const uint8_t noPrefix[packet_format::kFramePrefixSize] = {};
    frame->WriteBuffer(noPrefix, sizeof noPrefix);
    return frame;
}

std::unique_ptr<TMemoryStream> TServerConnection::TakeFrame() {
    if (!spareFrame_) return NewFrame();
    std::unique_ptr<TMemoryStream> frame = std::move(spareFrame_);
    const uint8_t noPrefix[packet_format::kFramePrefixSize] = {};
    frame->WriteBuffer(noPrefix, sizeof noPrefix);
    return frame;
}

void TServerConnection::KeepFrame(std::unique_ptr<TMemoryStream> frame) {
    if (!frame) return;
    const int64_t held = HeldBy(*frame);
    if (held <= kOutputOverhead + kRecycledStream) {
        Recycle(spareFrame_, std::move(frame));
    } else if (readingFile_ && !spareBlockFrame_ && held <= kOutputOverhead + kKeptBlockFrame) {
        // Many links reading at once keep no more than the host allows; past it the next
        // block allocates its frame again.
        TFileBudget& kept = host_.KeptBlockFrames();
        if (kept.Limit() <= 0 || !kept.TryTake(held)) return;
        spareBlockBytes_ = TFileTicket(&kept, held);
        frame->SetSize(0);
        spareBlockFrame_ = std::move(frame);
    }
}

void TServerConnection::Recycle(std::unique_ptr<TMemoryStream>& spare,
                                std::unique_ptr<TMemoryStream> stream) {
    if (spare || !stream || HeldBy(*stream) > kOutputOverhead + kRecycledStream) return;
    stream->SetSize(0);
    spare = std::move(stream);
}

void TServerConnection::ReviewSettings() {
    // The session may be on the heavy pool: the review waits until it is back.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->IsClosed()) return;
        self->WithSession([self] {
            if (!self->IsClosed()) self->ApplySettings();
        });
    });
}

bool TServerConnection::ApplySettings() {
    std::string reason;
    try {
        reason = host_.Dispatcher().ApplySettings(session_);
    } catch (const std::exception& e) {
        reason = std::string("internal error: ") + e.what();
    }
    if (reason.empty()) return true;
    Close(reason);
    return false;
}

void TServerConnection::Dispatch(std::unique_ptr<TMemoryStream> payload) {
    // A request that overtook the reload's own review is held to the new settings as well.
    if (!ApplySettings()) return;
    if (IsHeavy(*payload)) {
        ParseOffStrand(std::move(payload));
        return;
    }
    auto frame = TakeFrame();
    try {
        TParsedPayload parsed =
            host_.Dispatcher().Parse(session_, *payload, *frame, std::move(spareRequest_));
        Recycle(sparePayload_, std::move(payload));
        if (parsed.Request) {
            Route(std::move(parsed.Request), parsed.Compressed, std::move(frame), false);
            return;
        }
        FinishReply(std::move(frame), parsed.Outcome);
    } catch (const std::exception& e) {
        Close(std::string("internal error: ") + e.what());
    }
}

bool TServerConnection::IsHeavy(TMemoryStream& payload) const {
    const int64_t size = payload.GetSize();
    if (size > kHeavyPayload) return true;
    // Pings and other control packets are never compressed: they stay on this thread.
    int32_t type = 0;
    return ReadPacketType(payload.Memory(), size, type) && type == ptMessageList &&
           ListIsCompressed(payload.Memory(), size);
}

void TServerConnection::Route(std::unique_ptr<TmList> request, bool compressed,
                              std::unique_ptr<TMemoryStream> frame, bool heavy) {
    TRequestDispatcher& dispatcher = host_.Dispatcher();
    // A plain file block is read straight into its frame: the link's large one, if it has it.
    readingFile_ = !compressed && TFileService::IsBlockRead(*request);
    if (readingFile_ && spareBlockFrame_) {
        Recycle(spareFrame_, std::move(frame));
        frame = std::move(spareBlockFrame_);
        spareBlockBytes_ = TFileTicket();
        const uint8_t noPrefix[packet_format::kFramePrefixSize] = {};
        frame->WriteBuffer(noPrefix, sizeof noPrefix);
    } else if (!readingFile_) {
        spareBlockFrame_.reset();
        spareBlockBytes_ = TFileTicket();
    }
    if (HandleRelayed(*request, compressed)) return;
    if (dispatcher.NeedsPasswordCheck(*request)) {
        StartPasswordCheck(std::move(request), compressed, heavy);
        return;
    }
    if (heavy) {
        AnswerOffStrand(std::move(request), compressed, std::nullopt);
        return;
    }
    TDeferred deferred;
    TFilePart part;
    const TDispatchOutcome outcome =
        dispatcher.Answer(session_, *request, compressed, *frame, nullptr, &deferred, &answer_,
                          readingFile_ ? &part : nullptr);
    if (outcome.Deferred) {
        RunDeferred(std::move(request), compressed, std::move(deferred));
        return;
    }
    spareRequest_ = std::move(request);
    UpdateMembership();
    FinishReply(std::move(frame), outcome, part);
}

void TServerConnection::ParseOffStrand(std::unique_ptr<TMemoryStream> payload) {
    struct TStep {
        std::unique_ptr<TMemoryStream> Payload;
        std::unique_ptr<TMemoryStream> Frame;
        TParsedPayload Parsed;
        std::exception_ptr Error;
    };
    auto step = std::make_shared<TStep>();
    step->Payload = std::move(payload);
    BeginWait();
    sessionAway_ = true;
    host_.PostHeavy([self = shared_from_this(), step] {
        try {
            step->Frame = NewFrame();
            step->Parsed =
                self->host_.Dispatcher().Parse(self->session_, *step->Payload, *step->Frame);
        } catch (...) {
            step->Error = std::current_exception();
        }
        step->Payload.reset();
        asio::post(self->socket_.get_executor(), [self, step] {
            self->EndWait(true, [&] {
                if (step->Error) std::rethrow_exception(step->Error);
                if (step->Parsed.Request)
                    self->Route(std::move(step->Parsed.Request), step->Parsed.Compressed,
                                std::move(step->Frame), true);
                else
                    self->FinishReply(std::move(step->Frame), step->Parsed.Outcome);
            });
        });
    });
}

void TServerConnection::AnswerOffStrand(std::unique_ptr<TmList> request, bool compressed,
                                        std::optional<bool> accepted) {
    struct TStep {
        std::unique_ptr<TmList> Request;  // deferred work reads it
        std::unique_ptr<TMemoryStream> Frame;
        TDeferred Deferred;
        TDispatchOutcome Outcome;
        std::exception_ptr Error;
    };
    auto step = std::make_shared<TStep>();
    step->Request = std::move(request);
    BeginWait();
    sessionAway_ = true;
    host_.PostHeavy([self = shared_from_this(), step, compressed, accepted] {
        try {
            step->Frame = NewFrame();
            TmList scratch;
            step->Outcome = self->host_.Dispatcher().Answer(
                self->session_, *step->Request, compressed, *step->Frame,
                accepted ? &*accepted : nullptr, &step->Deferred, &scratch);
        } catch (...) {
            step->Error = std::current_exception();
        }
        // A large request is freed here, not on a network thread.
        if (!step->Outcome.Deferred) step->Request.reset();
        asio::post(self->socket_.get_executor(), [self, step, compressed] {
            self->EndWait(true, [&] {
                if (step->Error) std::rethrow_exception(step->Error);
                if (step->Outcome.Deferred) {
                    self->RunDeferred(std::move(step->Request), compressed,
                                      std::move(step->Deferred));
                    return;
                }
                self->UpdateMembership();
                self->FinishReply(std::move(step->Frame), step->Outcome);
            });
        });
    });
}

void TServerConnection::SessionReturned() {
    sessionAway_ = false;
    std::vector<std::function<void()>> steps;
    steps.swap(waitingForSession_);
    for (auto& step : steps) step();
}

void TServerConnection::WithSession(std::function<void()> step) {
    if (sessionAway_)
        waitingForSession_.push_back(std::move(step));
    else
        step();
}

void TServerConnection::StartPasswordCheck(std::unique_ptr<TmList> request, bool compressed,
                                           bool heavy) {
    if (!host_.BeginLogin(session_.PeerAddress)) {
        // Refused unchecked, with the usual pause: guessing in parallel gains nothing.
        if (heavy) {
            AnswerOffStrand(std::move(request), compressed, false);
            return;
        }
        const bool accepted = false;
        auto frame = NewFrame();
        const TDispatchOutcome outcome =
            host_.Dispatcher().Answer(session_, *request, compressed, *frame, &accepted);
        FinishReply(std::move(frame), outcome);
        return;
    }
    // Held by the jobs in turn; the answer may move it on to the heavy pool.
    auto login = std::make_shared<std::unique_ptr<TmList>>(std::move(request));
    // Nothing else of this link is handled until the verdict is in.
    BeginWait();
    host_.PostLogin([self = shared_from_this(), login, compressed, heavy] {
        const bool accepted = self->host_.Dispatcher().CheckPassword(**login);
        self->host_.EndLogin(self->session_.PeerAddress);
        asio::post(self->socket_.get_executor(), [self, login, compressed, heavy, accepted] {
            self->EndWait(false, [&] {
                if (heavy) {
                    // A stopping server handles no more requests, and its heavy pool may be
                    // gone.
                    if (self->state_ != TLinkState::kStopping)
                        self->AnswerOffStrand(std::move(*login), compressed, accepted);
                    return;
                }
                auto frame = NewFrame();
                const TDispatchOutcome outcome = self->host_.Dispatcher().Answer(
                    self->session_, **login, compressed, *frame, &accepted);
                self->UpdateMembership();
                self->FinishReply(std::move(frame), outcome);
            });
        });
    });
}

struct TServerConnection::TDatabaseJob {
    std::unique_ptr<TmList> Request;  // the work reads it
    TDeferred Deferred;
    std::shared_ptr<TSessionDatabase> Database;  // null when the session has none
    bool Compressed = false;
    TmList Answer;
    std::exception_ptr Error;
    // Met another session's lock: tried again until then.
    std::chrono::steady_clock::time_point BusyDeadline;
    uint64_t OpenTransaction = 0;  // left open by the work
};

void TServerConnection::RunDeferred(std::unique_ptr<TmList> request, bool compressed,
                                    TDeferred deferred) {
    auto job = std::make_shared<TDatabaseJob>();
    job->Request = std::move(request);
    job->Deferred = std::move(deferred);
    // Work on the services' pool does not touch the session's connection.
    if (!job->Deferred.ServicesPool) job->Database = session_.Database;
    job->Compressed = compressed;
    job->BusyDeadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(host_.Config().DbBusyTimeoutMs);
    BeginWait();
    if (job->Deferred.Statement && lockLink_ &&
        lockLink_->Run(job->Deferred.Statement,
                       [self = shared_from_this(), job](std::exception_ptr error, bool sent) {
                           asio::dispatch(self->socket_.get_executor(), [self, job, error, sent] {
                               self->StatementAnswered(job, error, sent);
                           });
                       }))
        return;
    asio::post(StrandOf(*job), [self = shared_from_this(), job] { self->RunDatabaseJob(job); });
}

void TServerConnection::StatementAnswered(const std::shared_ptr<TDatabaseJob>& job,
                                          std::exception_ptr error, bool sent) {
    bool busy = false;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const TServiceError& e) {
            busy = e.Code == seDatabaseBusy;
        } catch (...) {
        }
    }
    // Not sent, or met another's row lock: the database pool runs it, and tries again.
    if (!sent || busy) {
        asio::post(StrandOf(*job), [self = shared_from_this(), job] { self->RunDatabaseJob(job); });
        return;
    }
    job->Error = error;
    job->Deferred.Work = nullptr;
    Answer(job);
}

asio::strand<asio::any_io_executor>& TServerConnection::StrandOf(const TDatabaseJob& job) {
    return job.Deferred.ServicesPool ? servicesStrand_ : databaseStrand_;
}

void TServerConnection::RunDatabaseJob(const std::shared_ptr<TDatabaseJob>& job) {
    TServices& services = host_.Dispatcher().Services();
    bool busy = false;
    job->Error = nullptr;
    job->Answer.Clear();
    try {
        services.RunWork(job->Database.get(), job->Deferred.Work, job->Answer);
    } catch (const TStaleSnapshot&) {
        job->Error = std::current_exception();  // busy, but waiting cannot help
    } catch (const TServiceError& e) {
        busy = e.Code == seDatabaseBusy;
        job->Error = std::current_exception();
    } catch (...) {
        job->Error = std::current_exception();
    }
    if (busy && !IsClosed() &&
        std::chrono::steady_clock::now() + kBusyRetryDelay < job->BusyDeadline) {
        // Another session holds the database: the thread goes to other work meanwhile, and
        // this link waits its turn, its requests still in order.
        auto timer = std::make_shared<asio::steady_timer>(StrandOf(*job), kBusyRetryDelay);
        timer->async_wait([self = shared_from_this(), job, timer](const asio::error_code&) {
            self->RunDatabaseJob(job);
        });
        return;
    }
    job->OpenTransaction = TServices::OpenTransaction(job->Database.get());
    // What the work holds (the session's connection) is let go here, off the network
    // threads.
    job->Deferred.Work = nullptr;
    asio::post(socket_.get_executor(), [self = shared_from_this(), job] { self->Answer(job); });
}

void TServerConnection::Answer(const std::shared_ptr<TDatabaseJob>& job) {
    // A lock granted after its session ended would outlive it: it goes with the session's
    // others.
    if (IsClosed() && job->Deferred.Type == "LOCK" && !job->Error && session_.LockId.empty())
        host_.Dispatcher().Services().SessionLocksEnded(session_);
    EndWait(false, [&] {
        WatchDatabase(job->Database, job->OpenTransaction);
        auto frame = NewFrame();
        const TDispatchOutcome outcome = host_.Dispatcher().AnswerDeferred(
            session_, job->Deferred, job->Answer, job->Error, job->Compressed, *frame);
        FinishReply(std::move(frame), outcome);
    });
}

void TServerConnection::WatchDatabase(const std::shared_ptr<TSessionDatabase>& database,
                                      uint64_t openTransaction) {
    if (!database) return;
    const TServerConfig& config = host_.Config();
    // The timers hold the session's database weakly: the last owner lets go of it on the
    // pool, never here.
    const std::weak_ptr<TSessionDatabase> watched = database;
    if (openTransaction == 0) {
        watchedTransaction_ = 0;
        transactionTimer_.cancel();
    } else if (openTransaction != watchedTransaction_) {
        watchedTransaction_ = openTransaction;
        transactionTimer_.expires_after(std::chrono::seconds(config.TransactionTimeoutSec));
        transactionTimer_.async_wait(
            [self = shared_from_this(), watched, openTransaction](const asio::error_code& error) {
                if (error || self->IsClosed()) return;
                asio::post(self->databaseStrand_, [self, watched, openTransaction] {
                    if (auto database = watched.lock())
                        self->host_.Dispatcher().Services().EndTransactionPastLimit(
                            *database, openTransaction);
                });
            });
    }
    databaseIdleTimer_.expires_after(std::chrono::seconds(config.DbIdleTimeoutSec));
    databaseIdleTimer_.async_wait(
        [self = shared_from_this(), watched](const asio::error_code& error) {
            if (error || self->IsClosed()) return;
            asio::post(self->databaseStrand_, [self, watched] {
                if (auto database = watched.lock())
                    self->host_.Dispatcher().Services().CloseIdleConnection(*database);
            });
        });
}

void TServerConnection::FinishReply(std::unique_ptr<TMemoryStream> frame,
                                    const TDispatchOutcome& outcome, const TFilePart& part) {
    if (outcome.CloseLink) {
        Close("invalid packet");
        return;
    }
    if (!outcome.HasReply) return;
    EncodeFramePrefix(frame->Memory(),
                      static_cast<int32_t>(frame->GetSize() - packet_format::kFramePrefixSize));
    if (part.Present()) {
        const bool direct =
            outbox_.empty() && !writing_ && outcome.PongDelayMs <= 0 && outcome.ReplyDelayMs <= 0;
        size_t skip = 0;
        frame = SendFromFile(std::move(frame), part, direct, skip);
        if (!frame) return;
        if (skip > 0) {
            Enqueue(std::move(frame), skip);
            return;
        }
    }
    if (outcome.PongDelayMs > 0) {
        SendLater(std::move(frame), outcome.PongDelayMs);
        return;
    }
    if (outcome.ReplyDelayMs > 0) {
        // Nothing else is read or answered meanwhile, so guesses cannot be pipelined.
        BeginWait();
        delayed_ = std::move(frame);
        delayTimer_.expires_after(std::chrono::milliseconds(outcome.ReplyDelayMs));
        delayTimer_.async_wait([self = shared_from_this()](const asio::error_code&) {
            self->EndWait(false, [&] { self->Enqueue(std::move(self->delayed_)); });
        });
        return;
    }
    Enqueue(std::move(frame));
}

std::unique_ptr<TMemoryStream> TServerConnection::SendFromFile(std::unique_ptr<TMemoryStream> frame,
                                                               const TFilePart& part, bool direct,
                                                               size_t& skip) {
    skip = 0;
    if (IsClosed()) return nullptr;
    if (direct) {
        const TPartSendResult sent =
            SendWithFilePart(socket_.native_handle(), frame->Memory(), frame->GetSize(), part);
        if (sent.Sent > 0) NoteOutputProgress();
        switch (sent.State) {
            case TPartSendState::kDone:
                KeepFrame(std::move(frame));
                if (state_ == TLinkState::kStopping) {
                    Close("server stopping");
                    return nullptr;
                }
                RestartIdleTimer();
                WriteNext();  // nothing queued: only what follows the last answer
                return nullptr;
            case TPartSendState::kShrank:
                // The head went out announcing the whole block.
                Close("file shrank while being sent");
                return nullptr;
            case TPartSendState::kFailed:
                Close(std::string("write error: ") + std::strerror(sent.Error));
                return nullptr;
            case TPartSendState::kWouldBlock:
                skip = static_cast<size_t>(sent.Sent);
                break;
        }
    }
    if (!FillFilePart(frame->Memory(), part, static_cast<int64_t>(skip))) {
        // The frame already announces the whole block, and the file ends before it.
        Close("file shrank while being sent");
        return nullptr;
    }
    return frame;
}

void TServerConnection::SendLater(std::unique_ptr<TMemoryStream> frame, int32_t delayMs) {
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
    timer->expires_after(std::chrono::milliseconds(delayMs));
    auto later = std::make_shared<std::unique_ptr<TMemoryStream>>(std::move(frame));
    timer->async_wait([self = shared_from_this(), timer, later](const asio::error_code&) {
        if (!self->IsClosed()) self->Enqueue(std::move(*later));
    });
}

void TServerConnection::Enqueue(std::unique_ptr<TMemoryStream> frame, size_t skip) {
    const int64_t size = frame->GetSize();
    // The front is not touched while it is being written.
    const bool backIsFree = !outbox_.empty() && !(writing_ && outbox_.size() == 1);
    if (skip == 0 && size <= kSmallFrame && backIsFree && outbox_.back().Bytes) {
        TOutput& back = outbox_.back();
        if (back.Bytes->GetSize() + size <= kCoalescedChunk) {
            back.Bytes->Seek(0, SeekOrigin::End);
            back.Bytes->WriteBuffer(frame->Memory(), size);
            KeepFrame(std::move(frame));
            const int64_t held = HeldBy(*back.Bytes);
            queuedBytes_.fetch_add(held - back.Held);
            back.Held = held;
            peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_.load());
            if (!writing_) WriteNext();
            return;
        }
    }
    TOutput output;
    output.Held = HeldBy(*frame);
    output.Bytes = std::move(frame);
    output.Skip = skip;
    Queue(std::move(output));
}

void TServerConnection::EnqueuePush(TPushFrame frame) {
    if (static_cast<int64_t>(frame->size()) <= kSmallFrame) {
        auto bytes = TakeFrame();
        bytes->SetSize(0);
        bytes->WriteBuffer(frame->data(), static_cast<int64_t>(frame->size()));
        Enqueue(std::move(bytes));
        return;
    }
    // Counted whole on every receiver: each one's limit holds whoever else shares it.
    TOutput output;
    output.Held = kOutputOverhead + static_cast<int64_t>(frame->size());
    output.Shared = std::move(frame);
    Queue(std::move(output));
}

void TServerConnection::Queue(TOutput output) {
    if (outbox_.empty()) NoteOutputProgress();  // the stall window counts from here
    queuedBytes_.fetch_add(output.Held);
    peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_.load());
    outbox_.push_back(std::move(output));
    if (!writing_) WriteNext();
}

void TServerConnection::WriteNext() {
    // A reply usually fits in the socket's send buffer: written here at once, it costs no
    // completion handler. What does not fit goes on asynchronously.
    while (!outbox_.empty()) {
        const size_t skip = outbox_.front().Skip;
        const uint8_t* data = outbox_.front().Data() + skip;
        const size_t size = outbox_.front().Size() - skip;
        asio::error_code error;
        const size_t sent = socket_.write_some(asio::buffer(data, size), error);
        if (error && error != asio::error::would_block) {
            Close("write error: " + error.message());
            return;
        }
        if (sent > 0) NoteOutputProgress();
        if (sent < size) {
            writing_ = true;
            // Each part the socket takes counts as progress: a large frame to a reader that
            // drains slowly is not a stall.
            auto noteProgress = [self = shared_from_this()](const asio::error_code& e,
                                                            size_t written) -> size_t {
                if (written > 0) self->NoteOutputProgress();
                return asio::transfer_all()(e, written);
            };
            asio::async_write(socket_, asio::buffer(data + sent, size - sent), noteProgress,
                              [self = shared_from_this()](const asio::error_code& e, size_t) {
                                  self->OnWritten(e);
                              });
            return;
        }
        if (!FrontWritten()) return;
    }
    // A client that has shut down its side is closed once its answers are out; that is
    // judged with the received bytes, which may be mid-way through being handled here.
    if (state_ == TLinkState::kDraining)
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (!self->IsClosed()) self->ProcessReceived();
        });
}

bool TServerConnection::FrontWritten() {
    NoteOutputProgress();
    queuedBytes_.fetch_sub(outbox_.front().Held);
    if (outbox_.front().Bytes) KeepFrame(std::move(outbox_.front().Bytes));
    outbox_.pop_front();
    if (state_ == TLinkState::kStopping && outbox_.empty()) {
        Close("server stopping");
        return false;
    }
    RestartIdleTimer();
    return true;
}

void TServerConnection::OnWritten(const asio::error_code& error) {
    writing_ = false;
    if (IsClosed()) return;
    if (error) {
        Close("write error: " + error.message());
        return;
    }
    if (!FrontWritten()) return;
    WriteNext();
    if (!IsClosed()) ProcessReceived();
}

void TServerConnection::RestartIdleTimer() {
    // Called for every read and write, so it only moves the deadline: re-arming the timer
    // each time would cancel a wait, and run its handler, per request.
    idleDeadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(host_.Config().IdleTimeoutSec);
    if (!idleArmed_) ArmIdleTimer();
}

void TServerConnection::ArmIdleTimer() {
    idleArmed_ = true;
    idleTimer_.expires_at(idleDeadline_);
    idleTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        self->idleArmed_ = false;
        if (error || self->IsClosed()) return;
        if (std::chrono::steady_clock::now() < self->idleDeadline_)
            self->ArmIdleTimer();  // the link was busy meanwhile: wait for the rest
        else
            self->Close("idle timeout");
    });
}

void TServerConnection::StartPacketTimer() {
    // Unlike the idle limit this one is not restarted by each byte, so a packet trickled a
    // byte at a time cannot keep the link forever.
    const uint64_t generation = ++packetGeneration_;
    packetTimer_.expires_after(std::chrono::seconds(host_.Config().PacketTimeoutSec));
    packetTimer_.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
        if (!error && generation == self->packetGeneration_ && self->packetStarted_ &&
            !self->IsClosed())
            self->Close("packet timeout");
    });
}

void TServerConnection::Close(const std::string& reason) {
    if (IsClosed()) return;
    state_ = TLinkState::kClosed;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idleTimer_.cancel();
    packetTimer_.cancel();
    delayTimer_.cancel();
    stopTimer_.cancel();
    transactionTimer_.cancel();
    databaseIdleTimer_.cancel();
    readBegin_ = readEnd_ = 0;
    partial_.reset();
    // A heavy step may be using the session on the pool: it is ended once it is back.
    WithSession([this, reason] { EndSession(reason); });
}

void TServerConnection::EndSession(const std::string& reason) {
    if (joined_) {
        joined_ = false;
        host_.Hub().Leave(this);
    }
    // The session's transaction is rolled back on the pool, after any work still running.
    if (auto database = std::move(session_.Database))
        asio::post(databaseStrand_,
                   [database = std::move(database)]() mutable { database.reset(); });
    const size_t openFiles = session_.Files.Count();
    // Writes the access lines of files still open, closes them, flushes the refusal count.
    host_.Dispatcher().SessionClosed(session_);
    host_.Log().Event(
        TLogLevel::Info,
        session_.PeerName + " closed: " + reason + "; user=" + Printable(session_.UserName, 40) +
            (session_.LoggedIn ? "" : " (not logged in)") + " requests=" +
            std::to_string(session_.Requests) + " failures=" + std::to_string(session_.Failures) +
            " open-files=" + std::to_string(openFiles),
        "closed",
        {{"remote", session_.PeerName},
         {"reason", Printable(reason, 200)},
         {"user", LoggedUser(session_.UserName)},
         TLogField::Flag("logged_in", session_.LoggedIn),
         {"requests", static_cast<int64_t>(session_.Requests)},
         {"failures", static_cast<int64_t>(session_.Failures)},
         {"open_files", static_cast<int64_t>(openFiles)}});
    host_.ConnectionClosed(this);
}

}  // namespace ns
