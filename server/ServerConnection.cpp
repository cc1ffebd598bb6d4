#include "server/ServerConnection.h"

#include "wire/PacketTypes.h"

namespace ns {

namespace {

std::string AddressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

TServerSession MakeSession(asio::ip::tcp::socket& socket, int32_t maxAliases) {
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return TServerSession("", "?", maxAliases);
    const std::string address = AddressText(peer.address());
    const std::string name =
        (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
        std::to_string(peer.port());
    return TServerSession(address, name, maxAliases);
}

}  // namespace

TServerConnection::TServerConnection(asio::ip::tcp::socket socket, TConnectionHost& host)
    : host_(host),
      socket_(std::move(socket)),
      idleTimer_(socket_.get_executor()),
      delayTimer_(socket_.get_executor()),
      cutter_(host.Config().MaxPacketSize),
      partial_(std::make_unique<TMemoryStream>()),
      readBuffer_(std::make_unique_for_overwrite<uint8_t[]>(kReadChunk)),
      session_(MakeSession(socket_, host.Config().MaxAliases)) {}

void TServerConnection::Start() {
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->RestartIdleTimer();
        self->ReadMore();
    });
}

void TServerConnection::Stop() {
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->Close("server stopping"); });
}

void TServerConnection::ReadMore() {
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(readBuffer_.get(), kReadChunk),
        [self = shared_from_this()](const asio::error_code& error, size_t count) {
            self->OnRead(error, count);
        });
}

void TServerConnection::OnRead(const asio::error_code& error, size_t count) {
    reading_ = false;
    if (closed_) return;
    if (error == asio::error::eof) {
        peerDone_ = true;
        ProcessReceived();
        return;
    }
    if (error) {
        Close("read error: " + error.message());
        return;
    }
    RestartIdleTimer();
    if (!CutFrames(readBuffer_.get(), count)) {
        Close("framing error (bad length or packet over " +
              std::to_string(host_.Config().MaxPacketSize) + " bytes)");
        return;
    }
    ProcessReceived();
}

bool TServerConnection::CutFrames(const uint8_t* data, size_t size) {
    try {
        while (size > 0) {
            const TFrameCutter::TCut cut = cutter_.Cut(data, size, *partial_);
            data += cut.Consumed;
            size -= cut.Consumed;
            if (cut.Result == TFrameCutter::kBadPrefix) return false;
            if (cut.Result == TFrameCutter::kComplete) {
                received_.push_back(std::move(partial_));
                partial_ = std::make_unique<TMemoryStream>();
            }
        }
    } catch (const std::exception&) {
        return false;  // no memory for the payload: the link's data can no longer be cut
    }
    return true;
}

void TServerConnection::ProcessReceived() {
    while (!closed_ && !delaying_ && !received_.empty() && outboxBytes_ < kMaxQueuedReplyBytes) {
        std::unique_ptr<TMemoryStream> payload = std::move(received_.front());
        received_.pop_front();
        auto frame = std::make_unique<TMemoryStream>();
        // Room for the length prefix, known once the reply is written.
        const uint8_t noPrefix[packet_format::kFramePrefixSize] = {};
        frame->WriteBuffer(noPrefix, sizeof noPrefix);
        TDispatchOutcome outcome;
        try {
            outcome = host_.Dispatcher().HandlePayload(session_, *payload, *frame);
        } catch (const std::exception& e) {
            Close(std::string("internal error: ") + e.what());
            return;
        }
        payload.reset();
        if (outcome.CloseLink) {
            Close("invalid packet");
            return;
        }
        if (!outcome.HasReply) continue;
        EncodeFramePrefix(frame->Memory(),
                          static_cast<int32_t>(frame->GetSize() - packet_format::kFramePrefixSize));
        if (outcome.ReplyDelayMs > 0) {
            // Nothing else is read or answered meanwhile, so guesses cannot be pipelined.
            delaying_ = true;
            delayed_ = std::move(frame);
            delayTimer_.expires_after(std::chrono::milliseconds(outcome.ReplyDelayMs));
            delayTimer_.async_wait([self = shared_from_this()](const asio::error_code&) {
                self->delaying_ = false;
                if (self->closed_) return;
                self->Enqueue(std::move(self->delayed_));
                self->ProcessReceived();
            });
            return;
        }
        Enqueue(std::move(frame));
    }
    if (closed_ || delaying_ || !received_.empty()) return;
    if (peerDone_) {
        if (outbox_.empty()) Close("closed by peer");
        return;
    }
    if (!reading_) ReadMore();
}

void TServerConnection::Enqueue(std::unique_ptr<TMemoryStream> frame) {
    outboxBytes_ += frame->GetSize();
    outbox_.push_back(std::move(frame));
    if (!writing_) WriteNext();
}

void TServerConnection::WriteNext() {
    writing_ = true;
    TMemoryStream& frame = *outbox_.front();
    asio::async_write(socket_, asio::buffer(frame.Memory(), static_cast<size_t>(frame.GetSize())),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          self->OnWritten(error);
                      });
}

void TServerConnection::OnWritten(const asio::error_code& error) {
    writing_ = false;
    if (closed_) return;
    if (error) {
        Close("write error: " + error.message());
        return;
    }
    outboxBytes_ -= outbox_.front()->GetSize();
    outbox_.pop_front();
    RestartIdleTimer();
    if (!outbox_.empty()) WriteNext();
    ProcessReceived();
}

void TServerConnection::RestartIdleTimer() {
    const uint64_t generation = ++idleGeneration_;
    idleTimer_.expires_after(std::chrono::seconds(host_.Config().IdleTimeoutSec));
    idleTimer_.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
        if (!error && generation == self->idleGeneration_ && !self->closed_)
            self->Close("idle timeout");
    });
}

void TServerConnection::Close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idleTimer_.cancel();
    delayTimer_.cancel();
    received_.clear();
    const size_t openFiles = session_.Files.Count();
    session_.Files.CloseAll();
    host_.Log().Line(session_.PeerName + " closed: " + reason +
                     "; user=" + Printable(session_.UserName, 40) +
                     (session_.LoggedIn ? "" : " (not logged in)") +
                     " requests=" + std::to_string(session_.Requests) +
                     " failures=" + std::to_string(session_.Failures) +
                     " open-files=" + std::to_string(openFiles));
    host_.ConnectionClosed(this);
}

}  // namespace ns
