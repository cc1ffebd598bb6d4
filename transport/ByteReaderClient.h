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
    void Progress(int64_t cur, int64_t total);

    Cursor* active_ = nullptr;
};

}  // namespace ns
