#pragma once
// A reply list saved around a block of bytes that is already in place: FLE_NEXT reads the
// file straight into the frame, where the DATA entry's bytes go in the saved list, and no
// other copy of them is made. The rest is written as the list encoder writes an
// uncompressed list without stream hooks, so the frame is byte for byte the same.
#include <cstdint>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"
#include "server/FileBlockSend.h"

namespace ns {

class TFileBlockFrame {
public:
    // The saved list goes into frame behind what it holds now.
    // With leaveInFile, large blocks may stay in their file (LeaveInFile), described there.
    explicit TFileBlockFrame(TMemoryStream& frame, TFilePart* leaveInFile = nullptr)
        : frame_(frame), start_(frame.GetSize()), part_(leaveInFile) {}

    // Room for the bytes of list's last entry, which must be of a kind that carries Size
    // bytes (rkBytes) and have no Data of its own; its Size is the room reserved. The
    // entries before it must not change size afterwards (their values may).
    uint8_t* Reserve(const TmList& list);
    // After Reserve: true when the reserved bytes are to come from fd at offset when the
    // frame is sent, rather than being read now; the room stays a hole until then.
    bool LeaveInFile(int fd, int64_t offset);
    // True while list still ends its placed entry where it was reserved, with entries of
    // kinds this writer knows after it.
    bool Holds(const TmList& list) const;
    // Saves list around the placed bytes, whose count is now the placed entry's Size (at
    // most what was reserved); the frame ends after the list.
    void Finish(const TmList& list);
    // Gives the frame back as it was, for the list encoder.
    void Abandon();

private:
    TMemoryStream& frame_;
    const int64_t start_;
    const TRefInfo* placed_ = nullptr;
    int32_t placedIndex_ = -1;
    int64_t dataOffset_ = 0;  // of the placed bytes, from the frame's start
    int32_t reserved_ = 0;
    TFilePart* const part_;
};

}  // namespace ns
