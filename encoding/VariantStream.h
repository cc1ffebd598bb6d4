#pragma once
// Byte encoding of one variant value and the 8-bit long-string primitives.
// Every reader checks counts against what the stream still holds.
#include <string>

#include "encoding/Stream.h"
#include "encoding/Variant.h"

namespace ns {

// Nesting limit for arrays of variants read from a peer.
inline constexpr int kMaxVariantDepth = 64;

// Upper bound for the elements of one received array of variants; a larger array is refused
// with NsException before anything is allocated for it. An element costs 4 bytes on the wire
// but a whole variant in memory. Process-wide setting.
inline constexpr int64_t kDefaultMaxArrayElements = int64_t(1) << 20;
void SetMaxArrayElements(int64_t elements);
int64_t MaxArrayElements();

void WriteVariant(const Variant& value, TStream& stream);
Variant ReadVariant(TStream& stream);
void WriteVariantArray(const Variant& value, TStream& stream);
Variant ReadVariantArray(TStream& stream);
void WriteByteArray(const Variant& value, TStream& stream);
Variant ReadByteArray(TStream& stream);
// The whole memory stream from position 0 as a byte array; null when empty.
Variant StreamToByteArray(TMemoryStream& stream);

void WriteLongString(const std::string& value, TStream& stream);
std::string ReadLongString(TStream& stream);

}  // namespace ns
