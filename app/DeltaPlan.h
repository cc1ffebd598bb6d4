#pragma once
// Which bytes of a new client an updater already holds in its old one: every block of the
// new file's map (wire/BlockMap.h) is looked for at any offset of the old file, by its weak
// rolling checksum and then its strong one, as rsync does. The plan lists the new file as
// pieces in order, each either copied from the old file or read from the server, with
// neighbouring pieces of one kind merged so that each range is one read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoding/Stream.h"
#include "wire/BlockMap.h"

namespace ns {

struct TDeltaPiece {
    uint64_t NewOffset = 0;
    uint64_t Length = 0;
    int64_t OldOffset = -1;  // -1: read from the server
    bool FromServer() const { return OldOffset < 0; }
};

struct TDeltaPlan {
    std::vector<TDeltaPiece> Pieces;
    uint64_t Reused = 0;   // bytes copied from the old file
    uint64_t Fetched = 0;  // bytes to read from the server
};

// Reads oldFile once from its start, a window at a time; never holds it whole.
TDeltaPlan PlanDelta(const TBlockMap& map, TStream& oldFile);

// The SHA-256 of a block; the map holds its first StrongSize bytes.
std::array<uint8_t, 32> StrongOf(const uint8_t* data, size_t size);
bool StrongMatches(const TBlockMap& map, const TMapBlock& block, const uint8_t* data, size_t size);

}  // namespace ns
