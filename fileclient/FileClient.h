#pragma once
// Reads a file that lives on the server over a request's connection: each command is one
// synchronous "#FILESERV" request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "encoding/MessageList.h"
#include "encoding/Object.h"
#include "encoding/Stream.h"
#include "encoding/StreamPool.h"

namespace ns {

class TSocketRequest;
class TCustomFileClient;

using TFileProgressEvent =
    std::function<void(TCustomFileClient& Sender, int32_t current, int32_t total)>;

class TCustomFileClient : public TObject {
public:
    static constexpr int32_t kDefaultBlockSize = 8192;

    // The client must not outlive its request.
    explicit TCustomFileClient(TSocketRequest& request);
    // Closes the remote file; an error while closing is dropped (a destructor cannot
    // report it).
    ~TCustomFileClient() override;
    TCustomFileClient(const TCustomFileClient&) = delete;
    TCustomFileClient& operator=(const TCustomFileClient&) = delete;

    void Open(const std::string& fileName, uint16_t mode);
    // Only while connected and open; a second call does nothing.
    void Close();
    int32_t GetSize();
    // Asks the server; Position is left as it is.
    int32_t GetPosition();
    void SetPosition(int32_t pos);
    // Reads up to count bytes into buffer; returns the byte count (0 or less at the end). A
    // reply that claims more than was asked for, or more than it carries, raises.
    int32_t ReadBlock(void* buffer, int32_t count);
    // Copies the file (from its start, or from the current position) into stream in
    // BlockSize blocks; returns the bytes written. Each block goes to stream straight from
    // the reply that carried it.
    int32_t ReadToStream(TStream& stream, bool fromCurrent);
    // Copies the file from byte from (SetPosition when not 0) to the size the server
    // announces now (LastReadSize), and no further: a block is never asked past that end.
    // A block the server shortens before the end is taken as its block limit and lowers
    // BlockSize to it. Raises "File Service Error\r\nIncomplete download: received R of N
    // bytes" when a block brings nothing before the end, or the position is not taken up.
    // Progress reports the position reached and the size; Cancelled stops it after a block.
    // Returns the bytes written.
    int32_t ReadRangeToStream(TStream& stream, int32_t from);
    // The file size the server announced during the last ReadToStream (0 before one). The
    // copy itself ends at the first short block, whatever the cause; a caller that must
    // tell a whole file from a cut one compares against this without asking again.
    int32_t LastReadSize() const { return lastReadSize_; }
    // "File Service Error\r\n" followed by the request's LastError.
    [[noreturn]] void RaiseServiceError();

    TSocketRequest& Request() const { return request_; }
    const std::string& Alias() const { return alias_; }
    int32_t Position() const { return position_; }
    bool Opened() const { return opened_; }

    TFileProgressEvent OnProgress;
    int32_t BlockSize = kDefaultBlockSize;
    // Set by the holder (for instance from OnProgress) to stop ReadToStream after the
    // current block.
    std::atomic<bool> Cancelled{false};

protected:
    virtual void DoProgress(int32_t current, int32_t total);

private:
    // Clears SendList, adds TYPE, ID and COMMAND in the command's order; see the .cpp.
    TmList& BeginCommand(int32_t& id, bool clearReply);
    void Execute(int32_t id);
    int32_t QueryPosition(int32_t data);
    // FLE_NEXT for count bytes; the returned bytes are handed to sink, straight from the
    // reply, before the reply is cleared. Returns their count (0 or less at the end).
    template <typename Sink>
    int32_t NextBlock(int32_t count, Sink&& sink);

    TSocketRequest& request_;
    std::string alias_;
    int32_t position_ = 0;
    int32_t lastReadSize_ = 0;
    bool opened_ = false;
    TmListPtr reply_;
    std::unique_ptr<TMemoryStream> dataStream_;
};

class TFileClient : public TCustomFileClient {
public:
    using TCustomFileClient::TCustomFileClient;
};

}  // namespace ns
