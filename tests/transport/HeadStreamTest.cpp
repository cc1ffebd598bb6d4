/*
 * Checks a stream that puts a small in-memory head before an inner stream and presents both as
 * one. One test follows size, position, reads and seeks across the boundary, then removes the
 * head; the other checks that an owning head stream destroys its inner stream.
 */
#include "transport/HeadStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/NsErrors.h"

namespace ns {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads from the current position until Read returns zero or less; chunk must not exceed the 64
// bytes of buf.
std::string ReadAll(TStream& s, int64_t chunk) {
    std::string out;
    char buf[64];
    for (int64_t n; (n = s.Read(buf, chunk)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(HeadStreamTest, HeadThenInnerStreamWithoutCopying) {
    TMemoryStream payload;
    payload.WriteBuffer("payload", 7);
    payload.SetPosition(3);
    TnsHeadStream head(&payload, false);
    EXPECT_EQ(head.GetSize(), 7);
    EXPECT_EQ(payload.Position(), 0);  // rewound on construction
    head.SetHeadInteger(11);
    EXPECT_EQ(head.HeadSize(), 4);
    EXPECT_EQ(head.GetSize(), 11);
    for (int64_t chunk : {1, 2, 3, 5, 64}) {
        head.SetPosition(0);
        // The explicit length 11 keeps the zero bytes of the little-endian head, which would
        // otherwise end the literal.
        EXPECT_EQ(ReadAll(head, chunk), std::string("\x0b\0\0\0payload", 11)) << chunk;
        EXPECT_EQ(head.Position(), 11);
    }
    // Fewer bytes than the head holds: only those.
    head.SetPosition(0);
    char two[2];
    EXPECT_EQ(head.Read(two, 2), 2);
    EXPECT_EQ(head.Position(), 2);
    // Seeking past the head positions the inner stream.
    EXPECT_EQ(head.Seek(6, SeekOrigin::Begin), 6);
    EXPECT_EQ(ReadAll(head, 64), "yload");
    // 11 - 2 = 9, which is payload offset 5 after the 4 head bytes.
    EXPECT_EQ(head.Seek(-2, SeekOrigin::End), 9);
    EXPECT_EQ(ReadAll(head, 64), "ad");
    EXPECT_THROW(head.SetSize(3), EStreamError);
    try {
        head.SetSize(3);
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Can not change Size");
    }
    EXPECT_THROW(head.Write("x", 1), EStreamError);
    head.ClearHead();
    EXPECT_EQ(head.GetSize(), 7);
    // No seek comes first, so ClearHead must also have rewound the stream.
    EXPECT_EQ(ReadAll(head, 64), "payload");
}

TEST(HeadStreamTest, OwnedInnerStreamIsFreedWithIt) {
    struct Watched : TMemoryStream {
        explicit Watched(bool& gone) : gone_(gone) {}
        ~Watched() override { gone_ = true; }
        bool& gone_;
    };
    bool gone = false;
    { TnsHeadStream head(new Watched(gone), true); }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ns
