#pragma once
// The packet reader the client engine uses.
#include "transport/NsVirtualReader.h"

namespace ns {

class TByteReaderClient : public TnsVirtualReader {
public:
    // Collects the prefix, then the payload (allocated once at full size when the prefix is
    // known), raising OnProgress and OnPacket; several frames in one call are handled in
    // order. Any error (also from a handler, or an allocation failure) fails the reader.
    bool Feed(const uint8_t* buffer, int32_t count, bool lock) override;

    // Reads into the payload being cut directly, with receive(at, room) returning the bytes
    // it put there (0 or less: none), then goes on as Feed would with them, under the reader
    // lock throughout. False, and receive is not called, unless a payload's prefix is known
    // and at least minRoom of its bytes are missing, with no earlier input waiting to be cut
    // (a receive nested in a handler) and the reader not failed: the caller then reads into
    // a buffer of its own and feeds it. got is what receive returned.
    bool ReceiveInPlace(const std::function<int32_t(uint8_t* at, int32_t room)>& receive,
                        int32_t minRoom, int32_t& got);
    // Between two frames: the next bytes are a length prefix.
    bool AtFrameStart();

private:
    // The chunk, under the reader lock when Feed was asked to take it.
    bool FeedChunk(const uint8_t* buffer, int32_t count);
    // Input not yet consumed. A handler that waits for a reply on the receiving thread feeds
    // more input nested inside OnPacket; that call first finishes the outer call's rest, so
    // the stream is cut in order.
    struct Cursor {
        const uint8_t* p;
        int64_t left;
        uint64_t resets;  // the reader's reset count when the input came
    };
    void Process(Cursor& input);
    // The current payload is complete: hands it to OnPacket and starts a fresh one.
    void Deliver();
    void Progress(int64_t cur, int64_t total);

    Cursor* active_ = nullptr;
};

}  // namespace ns
