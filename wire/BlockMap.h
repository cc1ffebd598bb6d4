#pragma once
// The block map a publisher serves beside a client file ("LUMOX.EXE.MAP"), from which an
// updater that holds an older client finds the blocks of the new one it already has and reads
// only the rest. The publisher writes it, the updater reads it: both sides share this layout.
//
//   map:    tag "lumox-blockmap-1" (16) | field*
//   field:  id (4) | length n (4) | n bytes
//   fields: 1 block size (4)          2 file size (8)          3 file SHA-256 (32)
//           4 version: the bytes the server announces for the file
//           5 blocks: strong length s (4) | count c (4) | c x (weak (4) | strong (s))
//
// Integers are little-endian and unsigned. A reader skips fields it does not know, so a later
// writer may add some; it refuses a map without fields 1, 2, 3 and 5, a block size outside
// [kMinMapBlock, kMaxMapBlock], a strong length outside [8, 32], a count other than the
// file's blocks, and every length that runs past the map, before it allocates anything. The
// weak checksum rolls (RollingChecksum), so an old file is searched at every offset; the
// strong one is the first s bytes of the block's SHA-256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

inline constexpr char kBlockMapTag[16] = {'l', 'u', 'm', 'o', 'x', '-', 'b', 'l',
                                          'o', 'c', 'k', 'm', 'a', 'p', '-', '1'};
inline constexpr const char* kBlockMapSuffix = ".MAP";
inline constexpr uint32_t kMinMapBlock = 512;
inline constexpr uint32_t kMaxMapBlock = 1u << 20;
inline constexpr uint32_t kMapStrongSize = 16;
// A map is read only up to this size: 64 MiB of blocks of 512 bytes at most.
inline constexpr uint64_t kLongestBlockMap = 3u << 20;

struct TMapBlock {
    uint32_t Weak = 0;
    std::array<uint8_t, 32> Strong{};  // the first StrongSize bytes count
};

struct TBlockMap {
    uint32_t BlockSize = 0;
    uint64_t FileSize = 0;
    std::array<uint8_t, 32> Sha256{};
    std::string Version;
    uint32_t StrongSize = kMapStrongSize;
    std::vector<TMapBlock> Blocks;

    // The length of block index (the last may be short).
    uint32_t LengthOf(size_t index) const;
};

// The block size a publisher uses for a file of size bytes: a few thousand blocks, so that
// the map stays near 0.5% of the file, within the limits above.
uint32_t MapBlockSizeFor(uint64_t size);

std::string EncodeBlockMap(const TBlockMap& map);
// nullopt when bytes are not a well-formed map (the reasons above).
std::optional<TBlockMap> DecodeBlockMap(std::string_view bytes);
// The fields before the blocks (1 to 4), from the map's first bytes; Blocks stays empty. A
// server reads no more to tell which file and version a map is for.
std::optional<TBlockMap> DecodeBlockMapHeader(std::string_view firstBytes);
// Writers put fields 1 to 4 first; they take at most this many bytes for a sane version.
inline constexpr size_t kBlockMapHeaderBytes = 4096;

// rsync's weak checksum over a window of bytes, rolled one byte at a time.
class RollingChecksum {
public:
    void Reset(const uint8_t* data, size_t size);
    // The window moves one byte on: out leaves at its start, in joins at its end.
    void Roll(uint8_t out, uint8_t in) {
        a_ = static_cast<uint16_t>(a_ - out + in);
        b_ = static_cast<uint16_t>(b_ - static_cast<uint16_t>(size_ * out) + a_);
    }
    uint32_t Value() const { return static_cast<uint32_t>(a_) | (static_cast<uint32_t>(b_) << 16); }

private:
    uint16_t a_ = 0;
    uint16_t b_ = 0;
    size_t size_ = 0;
};

uint32_t WeakChecksum(const uint8_t* data, size_t size);

}  // namespace ns
