#pragma once
// Cuts a received byte stream into the payloads of length-prefixed frames.
//
// Bytes go in as they come, in pieces of any size; each call consumes input up to the end
// of at most one frame and says whether that frame is complete, more input is needed, or
// the length prefix was bad. The only memory it touches is the payload stream the caller
// hands in, sized once to the payload's length when the prefix is known. No locks, no
// callbacks: the caller decides what happens to a payload and to a bad link.
#include <cstddef>
#include <cstdint>

#include "encoding/Stream.h"
#include "wire/PacketTypes.h"

namespace ns {

class TFrameCutter {
public:
    enum TResult { kNeedMore, kComplete, kBadPrefix };
    struct TCut {
        size_t Consumed;
        TResult Result;
    };

    // Payloads above a positive maxPayloadSize are refused like bad prefixes; 0 or less
    // means no limit.
    explicit TFrameCutter(int32_t maxPayloadSize = 0) : maxPayloadSize_(maxPayloadSize) {}

    // Consumes from data up to the end of the frame being cut. kComplete: payload holds the
    // whole payload, positioned at 0, and the next call starts a new frame. kNeedMore: every
    // byte was consumed. kBadPrefix: the length L was 4 or less, or its payload is over the
    // limit; the cutter stays bad, consuming nothing, until Reset. The payload stream is
    // only written while a payload is cut, so the same stream must be handed in until then.
    // Raises what sizing the payload raises (std::bad_alloc for a huge L).
    TCut Cut(const uint8_t* data, size_t size, TMemoryStream& payload);

    // The rest of the payload being cut, for bytes read straight into it instead of being
    // handed to Cut: its address in payload (the stream Cut sized) and the bytes missing;
    // nullptr and 0 while a prefix is being collected or the cutter is bad.
    uint8_t* Room(TMemoryStream& payload, size_t& room) const;
    // n bytes (at most the room) were put at Room: kComplete when they ended the payload,
    // as Cut would say, else kNeedMore.
    TResult Filled(size_t n);

    // Forgets a partial frame and the bad state.
    void Reset();

    void SetMaxPayloadSize(int32_t value) { maxPayloadSize_ = value; }
    int32_t MaxPayloadSize() const { return maxPayloadSize_; }
    bool Bad() const { return bad_; }
    // The payload size of the frame being cut; 0 while its prefix is being collected.
    int32_t PayloadSize() const { return payloadSize_; }
    // Payload bytes of that frame cut so far.
    int32_t Collected() const { return collected_; }

private:
    int32_t maxPayloadSize_;
    uint8_t prefix_[packet_format::kFramePrefixSize] = {};
    int32_t prefixHave_ = 0;
    int32_t payloadSize_ = 0;
    int32_t collected_ = 0;
    bool bad_ = false;
};

}  // namespace ns
