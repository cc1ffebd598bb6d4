/*
 * Works on a remote file through commands sent over a shared TSocketRequest. A command fills the
 * request's SendList, waits for the answer in reply_ and reads its fields, all under the request
 * lock, because other users of the request share that list. Open comes first, since it obtains the
 * alias that the later commands send. The stream copies repeat NextBlock and take the lock anew
 * for each block, so other requests can run in between.
 */
#include "fileclient/FileClient.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "encoding/StreamPool.h"
#include "request/SocketRequest.h"
#include "system/Cleanup.h"
#include "system/Mutex.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

const char kFileServiceType[] = "#FILESERV";

}  // namespace

TCustomFileClient::TCustomFileClient(TSocketRequest& request)
    : request_(request),
      reply_(NewMessageList(&request)),
      dataStream_(std::make_unique<TMemoryStream>()) {}

// Close still uses the request, so the request must outlive this client.
TCustomFileClient::~TCustomFileClient() {
    try {
        Close();
    } catch (...) {
        // A destructor has no one to report to; the server drops the alias with the link.
    }
}

void TCustomFileClient::RaiseServiceError() {
    throw Exception("File Service Error\r\n" + request_.LastError);
}

// Starts a command in SendList with its TYPE and a fresh ID; the caller holds the request lock.
TmList& TCustomFileClient::BeginCommand(int32_t& id, bool clearReply) {
    id = request_.NextRequestID();
    TmList& send = *request_.SendList;
    send.ClearEntries();
    if (clearReply) reply_->ClearEntries();
    send.SetString("TYPE", kFileServiceType);
    send.SetInteger("ID", id);
    return send;
}

// Sends SendList (filled by the caller under the request lock) and raises on failure.
void TCustomFileClient::Execute(int32_t id) {
    if (!request_.SendWait(reply_.get(), id, 0)) RaiseServiceError();
}

void TCustomFileClient::Open(const std::string& fileName, uint16_t mode) {
    RecursiveMutexLock lock(request_.RequestLock());
    int32_t id = 0;
    TmList& send = BeginCommand(id, false);
    send.SetString("FLE_NAME", fileName);
    send.SetString("COMMAND", "FLE_OPEN");
    send.SetInteger("FLE_MODE", mode);
    Execute(id);
    // Changed only after Execute has returned: a refused open leaves position_, opened_ and alias_
    // as they were.
    position_ = 0;
    opened_ = true;
    alias_ = reply_->GetString("FLE_ALIAS", "");
}

// Does nothing without a connection or an open file, so a second call is harmless. If the command
// fails, opened_ stays true and a later Close tries again.
void TCustomFileClient::Close() {
    if (!request_.GetConnected() || !opened_) return;
    RecursiveMutexLock lock(request_.RequestLock());
    int32_t id = 0;
    TmList& send = BeginCommand(id, false);
    send.SetString("COMMAND", "FLE_CLOSE");
    send.SetString("FLE_ALIAS", alias_);
    Execute(id);
    position_ = 0;
    opened_ = false;
}

int32_t TCustomFileClient::GetSize() {
    RecursiveMutexLock lock(request_.RequestLock());
    int32_t id = 0;
    TmList& send = BeginCommand(id, false);
    send.SetString("COMMAND", "FLE_SIZE");
    send.SetString("FLE_ALIAS", alias_);
    Execute(id);
    const int32_t size = reply_->GetInteger("FLE_SIZE", 0);
    send.ClearEntries();
    reply_->ClearEntries();
    return size;
}

// One command both asks and moves: data is the position to set, or -1 to ask only. The caller
// holds the request lock.
int32_t TCustomFileClient::QueryPosition(int32_t data) {
    int32_t id = 0;
    TmList& send = BeginCommand(id, true);
    send.SetString("COMMAND", "FLE_POS");
    send.SetString("FLE_ALIAS", alias_);
    send.SetInteger("DATA", data);
    Execute(id);
    const int32_t pos = reply_->GetInteger("DATA", 0);
    send.ClearEntries();
    return pos;
}

int32_t TCustomFileClient::GetPosition() {
    RecursiveMutexLock lock(request_.RequestLock());
    return QueryPosition(-1);
}

void TCustomFileClient::SetPosition(int32_t pos) {
    RecursiveMutexLock lock(request_.RequestLock());
    // Takes the position the server answered, which may differ from pos; ReadRangeToStream relies
    // on this to notice a refused move.
    position_ = QueryPosition(pos);
}

// Asks for up to count bytes and passes them to sink while the lock is held. The data goes away
// when this returns, so sink must copy what it needs. If sink throws, position_ keeps its old
// value; if no bytes came, sink is not called and the result is 0 or less.
template <typename Sink>
int32_t TCustomFileClient::NextBlock(int32_t count, Sink&& sink) {
    RecursiveMutexLock lock(request_.RequestLock());
    int32_t id = 0;
    TmList& send = BeginCommand(id, true);
    send.SetString("COMMAND", "FLE_NEXT");
    send.SetString("FLE_ALIAS", alias_);
    send.SetInteger("FLE_PSIZE", count);
    Execute(id);

    // Set up before the checks so that the exceptions below clear the reply too.
    auto clearReply = Cleanup([this] { reply_->ClearEntries(); });
    const int32_t newPosition = reply_->GetInteger("FLE_POS", 0);
    const int32_t n = reply_->GetInteger("FLE_PSIZE", 0);
    if (n > 0) {
        // The caller takes count bytes: a reply must neither claim more than was asked for
        // nor carry fewer bytes than it claims.
        if (n > count) throw Exception("File Service Error\r\nInvalid block size");
        if (!reply_->Find("DATA")) throw Exception("File Service Error\r\nInvalid block size");
        TRefInfo& entry = reply_->Items(reply_->FoundIndex());
        if (entry.Kind == rkBytes) {
            if (entry.Size < n || !entry.Data)
                throw Exception("File Service Error\r\nInvalid block size");
            sink(entry.Data.get(), n);
        } else {
            // Emptied first so that the size check below counts this block's bytes alone.
            dataStream_->SetSize(0);
            try {
                reply_->GetStream("DATA", *dataStream_);
            } catch (const Exception& e) {
                // A DATA entry of a kind that carries no bytes.
                throw Exception(std::string("File Service Error\r\n") + e.what());
            }
            auto clearData = Cleanup([this] { dataStream_->Clear(); });
            if (dataStream_->GetSize() < n)
                throw Exception("File Service Error\r\nInvalid block size");
            sink(dataStream_->Memory(), n);
        }
    }
    position_ = newPosition;
    return n;
}

// The buffer must hold count bytes; NextBlock has already refused a larger block. A null buffer
// raises only when bytes arrive.
int32_t TCustomFileClient::ReadBlock(void* buffer, int32_t count) {
    return NextBlock(count, [buffer](const uint8_t* data, int32_t n) {
        if (buffer == nullptr) throw Exception("File Service Error\r\nInvalid block size");
        std::memcpy(buffer, data, static_cast<size_t>(n));
    });
}

void TCustomFileClient::DoProgress(int32_t current, int32_t total) {
    if (OnProgress) OnProgress(*this, current, total);
}

int32_t TCustomFileClient::ReadToStream(TStream& stream, bool fromCurrent) {
    if (BlockSize <= 0) throw Exception("File Service Error\r\nInvalid block size");
    // Clears an earlier cancel, so only one set while the copy runs has an effect.
    Cancelled.store(false);
    const int32_t start = GetPosition();
    if (!fromCurrent) SetPosition(0);
    // Must be set before the first block, because the guard in DownloadChecked compares each write
    // with it.
    lastReadSize_ = GetSize();
    const int32_t total = lastReadSize_ - start;
    int32_t written = 0;
    // The count is 32-bit like every size and position here: a copy that would pass it is
    // refused instead of reporting a wrapped count.
    auto keep = [&](const uint8_t* data, int32_t n) {
        if (n > std::numeric_limits<int32_t>::max() - written)
            throw Exception("File Service Error\r\nFile too large");
        stream.WriteBuffer(data, n);
        written += n;
    };
    // A block shorter than BlockSize ends the copy. With 4096, a file of 10000 bytes arrives as
    // 4096, 4096 and 1808; one of 8192 needs a third request that brings nothing.
    for (;;) {
        const int32_t n = NextBlock(BlockSize, keep);
        if (n >= BlockSize) {
            // Looked at after the block is written, so a cancelled copy returns a count of whole
            // blocks.
            if (Cancelled.load()) break;
            DoProgress(written, total);
            continue;
        }
        if (n > 0) DoProgress(written, total);
        break;
    }
    return written;
}

// Ends by the size read at the start, not by a short block as ReadToStream does. With from 0 no
// position is sent, so the remote file must already stand at its first byte.
int32_t TCustomFileClient::ReadRangeToStream(TStream& stream, int32_t from) {
    if (BlockSize <= 0 || from < 0) throw Exception("File Service Error\r\nInvalid block size");
    Cancelled.store(false);
    lastReadSize_ = GetSize();
    const int32_t size = lastReadSize_;
    auto incomplete = [&](int64_t received) {
        return Exception("File Service Error\r\nIncomplete download: received " +
                         std::to_string(received) + " of " + std::to_string(size) + " bytes");
    };
    if (from > 0) {
        SetPosition(from);
        if (position_ != from) throw incomplete(from);
    }
    int32_t reached = from;
    auto keep = [&](const uint8_t* data, int32_t n) {
        stream.WriteBuffer(data, n);
        reached += n;
    };
    while (reached < size) {
        // Never asks past the end, so reached cannot exceed size: 10000 bytes from 4000 with
        // blocks of 4096 are fetched as 4096 and 1904. Worked out anew each time because BlockSize
        // may shrink below, and it stays smaller for later copies.
        const int32_t wanted = std::min(BlockSize, size - reached);
        const int32_t n = NextBlock(wanted, keep);
        // An empty block before the end raises, as the loop would otherwise never finish.
        if (n <= 0) throw incomplete(reached);
        // Fewer bytes than asked before the end: the most this server sends at once.
        if (n < wanted) BlockSize = n;
        DoProgress(reached, size);
        // Checked after the progress call, so its handler can stop the copy; the shorter count is
        // then returned without an exception.
        if (Cancelled.load()) break;
    }
    return reached - from;
}

}  // namespace ns
