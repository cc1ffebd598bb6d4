#pragma once
// A FLE_NEXT frame whose block is still in the file: the frame holds every other byte and a
// hole where the block goes, and the block goes from the file to the socket with sendfile,
// never through this process. Where the socket takes only part of it, the rest of the hole
// is read in and the frame goes on through the write queue, so the wire bytes are the
// same either way.
#include <cstdint>

namespace ns {

struct TFilePart {
    int Fd = -1;         // the open file; only valid while the request is being answered
    int64_t Offset = 0;  // of the block in the file
    int64_t At = 0;      // of the hole in the frame
    int64_t Count = 0;
    bool Present() const { return Fd >= 0; }
};

enum class TPartSendState {
    kDone,        // the whole frame went out
    kWouldBlock,  // the socket took Sent bytes (or sendfile cannot read the file): the rest
                  // is to be read in and follow through the write queue
    kShrank,      // the file ended before the block did: the frame cannot be completed
    kFailed,      // the socket failed (Error)
};

struct TPartSendResult {
    TPartSendState State = TPartSendState::kDone;
    int64_t Sent = 0;
    int Error = 0;
};

// Writes frame[0, size) to a non-blocking socket, the hole's bytes from part's file.
TPartSendResult SendWithFilePart(int socket, const uint8_t* frame, int64_t size,
                                 const TFilePart& part);
// Reads the hole's bytes from frame offset from on into the frame; false when the file now
// ends before the block does.
bool FillFilePart(uint8_t* frame, const TFilePart& part, int64_t from);

}  // namespace ns
