// The stream over a memory block owned by someone else.
#include "encoding/BufferStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "system/NsErrors.h"

namespace ns {
namespace {

std::string ReadAll(TStream& s, int64_t chunk) {
    std::string out;
    char buf[64];
    for (int64_t n; (n = s.Read(buf, chunk)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(BufferStreamTest, ReadsAndWritesWithinTheGivenBlock) {
    char block[8];
    std::memcpy(block, "abcdefgh", 8);
    TnsBufferStream s(block, 8, false);
    s.SetSize(4);  // content "abcd", capacity stays 8
    EXPECT_EQ(s.Capacity(), 8);
    EXPECT_EQ(ReadAll(s, 3), "abcd");
    char none;
    EXPECT_EQ(s.Read(&none, 1), 0);  // at the end
    s.SetPosition(2);
    EXPECT_EQ(s.Write("XYZ", 3), 3);  // past the size, within capacity: grows
    EXPECT_EQ(s.GetSize(), 5);
    s.SetPosition(0);
    EXPECT_EQ(ReadAll(s, 64), "abXYZ");
    s.SetPosition(6);
    EXPECT_EQ(s.Position(), 5);  // clamped to the size
    try {
        s.Write("1234", 4);
        ADD_FAILURE() << "write past capacity";
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Out of memory. There is no capacity to write this data.");
    }
    s.SetSize(100);
    EXPECT_EQ(s.GetSize(), 8);
    s.SetSize(1);
    EXPECT_EQ(s.Position(), 1);
    EXPECT_EQ(s.Seek(-10, SeekOrigin::Current), 0);
}

TEST(BufferStreamTest, OwnedBlockIsFreed) {
    void* block = std::malloc(16);
    TnsBufferStream s(block, 16, true, true);  // freed by the stream (ASan checks it)
    EXPECT_EQ(s.GetSize(), 16);
}

}  // namespace
}  // namespace ns
