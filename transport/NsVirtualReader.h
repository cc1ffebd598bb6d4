#pragma once
// Packet reader base: cuts a received byte stream into length-prefixed payloads.
//
// Frame: a signed 32-bit little-endian total length L (counting its own 4 bytes), then
// L - 4 payload bytes. L <= 4, or a payload above a positive MaxPacketSize, puts the reader
// into the failed state, in which all input is ignored until Reset().
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "encoding/Stream.h"
#include "system/Mutex.h"
#include "wire/FrameCutter.h"

namespace ns {

// Progress of the packet being collected.
using TNsOnProgress = std::function<void(uint32_t cur, uint32_t total)>;
// One complete payload. The handler may take the stream (leaving the reference empty); the
// reader then starts a fresh buffer.
using TPacketEvent = std::function<void(int32_t tag, std::unique_ptr<TMemoryStream>& payload)>;

class TnsVirtualReader {
public:
    TnsVirtualReader() = default;
    // Sets Failed first so that a concurrent Feed returns at once.
    virtual ~TnsVirtualReader();
    TnsVirtualReader(const TnsVirtualReader&) = delete;
    TnsVirtualReader& operator=(const TnsVirtualReader&) = delete;

    // Consumes count bytes; lock takes FeedLock for the whole call. Returns false when this
    // call put the reader into the failed state. The base does nothing.
    virtual bool Feed(const uint8_t* buffer, int32_t count, bool lock);
    virtual void SetTag(int32_t value) { tag_.store(value); }
    int32_t Tag() const { return tag_.load(); }

    void Fail() { failed_.store(true); }
    bool Failed() const { return failed_.load(); }
    // Starts fresh: drops a partial packet and clears the failed state.
    void Reset();

    // Largest accepted payload; 0 or less means no limit.
    std::atomic<int32_t> MaxPacketSize{0};
    TPacketEvent OnPacket;
    TNsOnProgress OnProgress;
    // Runs at the end of every Feed that took input (a nested one too, and after a failure),
    // under the reader lock: a consumer that collects OnPacket's payloads hands them on
    // here. Must not throw.
    std::function<void()> OnFeedEnd;

protected:
    // The reader lock: guards the cutting state below for callers that feed with lock set
    // (the engine always does). OnPacket runs under it, so the work model's lock and the
    // handlers' locks are taken inside it. Re-entrant: a handler that waits for a reply
    // receives it through a nested feed on the same thread.
    RecursiveMutex feedLock_;
    std::atomic<int32_t> tag_{0};
    std::atomic<bool> failed_{false};
    // Cuts the frames; buffer_ receives the payload being cut.
    TFrameCutter cutter_;
    // Counts Reset calls: input that was being cut when one came belongs to the old link.
    uint64_t resets_ = 0;
    std::unique_ptr<TMemoryStream> buffer_;
};

}  // namespace ns
