#pragma once
// Layout of a saved message list, field by field from its first byte:
//
//   zero word (4) | signature (4) | compress flag (1) | crypt flag (1) | reserved (14)
//   | body length n (4) | body (n) | file tail (the rest; only behind a file entry)
//
// The zero word doubles as the type word of a message-list packet. The body, before
// compression: reserved (24) | entry count (4) | the entries.
#include <cstdint>

namespace ns {

namespace list_format {

inline constexpr int64_t kZeroWordOffset = 0;
inline constexpr int64_t kZeroWordSize = 4;
inline constexpr int64_t kSignatureOffset = kZeroWordOffset + kZeroWordSize;
inline constexpr int64_t kSignatureSize = 4;
inline constexpr int64_t kFlagSize = 1;
inline constexpr int64_t kCompressFlagOffset = kSignatureOffset + kSignatureSize;
inline constexpr int64_t kCryptFlagOffset = kCompressFlagOffset + kFlagSize;
inline constexpr int64_t kReservedOffset = kCryptFlagOffset + kFlagSize;
inline constexpr int64_t kReservedSize = 14;
inline constexpr int64_t kBodyLengthOffset = kReservedOffset + kReservedSize;
inline constexpr int64_t kBodyLengthSize = 4;
// Everything in front of the body.
inline constexpr int64_t kHeaderSize = kBodyLengthOffset + kBodyLengthSize;

inline constexpr int64_t kBodyReservedSize = 24;
inline constexpr int64_t kEntryCountOffset = kBodyReservedSize;
inline constexpr int64_t kEntryCountSize = 4;
inline constexpr int64_t kBodyHeaderSize = kEntryCountOffset + kEntryCountSize;

static_assert(kHeaderSize == 28 && kBodyHeaderSize == 28);

}  // namespace list_format

// The compress flag of the saved list that starts at list; false when the size bytes
// there end before the flag. Nothing else is checked.
inline bool ListIsCompressed(const uint8_t* list, int64_t size) {
    return size > list_format::kCompressFlagOffset && list[list_format::kCompressFlagOffset] != 0;
}

}  // namespace ns
