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
    void Progress(int64_t cur, int64_t total);
};

}  // namespace ns
