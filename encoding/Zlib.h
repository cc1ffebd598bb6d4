#pragma once
// zlib over memory ranges, the core of CompressStream / DecompressStream.
#include <cstddef>
#include <cstdint>

#include "encoding/Stream.h"

namespace ns {

// Appends one zlib stream of the n bytes at data to target at its position.
void DeflateInto(const uint8_t* data, size_t n, TMemoryStream& target, int level);
// Inflates one zlib stream from the n bytes at data and appends the result to target at
// its position; more than limit inflated bytes raise EZCompressionError. Returns the
// number of input bytes consumed.
size_t InflateInto(const uint8_t* data, size_t n, TMemoryStream& target, int64_t limit);

}  // namespace ns
