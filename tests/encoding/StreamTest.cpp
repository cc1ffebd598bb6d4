// Fixes in the shared memory stream.
#include "encoding/Stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "system/NsErrors.h"
#include "tests/encoding/ByteHelpers.h"

namespace ns {
namespace {

TEST(MemoryStream, WritingBeyondTheEndZeroesTheGap) {
    TMemoryStream s;
    s.WriteBuffer("\xAA", 1);
    s.Reserve(64);
    std::memset(s.Memory() + 1, 0x5C, 8);  // stale bytes where the gap will be
    s.SetPosition(6);
    s.WriteBuffer("\xBB", 1);
    EXPECT_EQ(test::ToHex(test::ContentOf(s)), "AA 00 00 00 00 00 BB");
}

TEST(MemoryStream, CopyFromRefusesNegativeCounts) {
    TMemoryStream a, b;
    b.WriteBuffer("xy", 2);
    EXPECT_THROW(a.CopyFrom(b, -1), EStreamError);
    EXPECT_EQ(a.CopyFrom(b, 0), 2);
}

}  // namespace
}  // namespace ns
