// The byte form the instances of a cluster exchange: what one writes the others read back
// whole, and a damaged or hostile form is refused before anything is allocated for it.
#include <gtest/gtest.h>

#include <string>

#include "server/ClusterMessage.h"

namespace ns::test {
namespace {

TClusterMessage Sample() {
    TClusterMessage m;
    m.Kind = TClusterKind::Ask;
    m.Origin = "east";
    m.Target = "west";
    m.Question = 0x0102030405060708ull;
    m.Code = -7;
    m.Sessions = 3;
    m.Stamp = -1;
    m.DeadlineMs = 30000;
    m.User = "bob";
    m.Addressed = true;
    m.Users = {"bob", "", std::string(300, 'u')};
    m.Body = std::string("\0\1\2binary", 9);
    return m;
}

TEST(ClusterMessageTest, WhatIsWrittenIsReadBackWhole) {
    const TClusterMessage m = Sample();
    EXPECT_EQ(DecodeClusterMessage(EncodeClusterMessage(m)), m);
    const TClusterMessage empty;
    EXPECT_EQ(DecodeClusterMessage(EncodeClusterMessage(empty)), empty);
    // Through a notification's text too.
    const TNotice notice = ParseNotice(InlineNotice(EncodeClusterMessage(m)));
    ASSERT_TRUE(notice.Inline);
    EXPECT_EQ(DecodeClusterMessage(*notice.Inline), m);
    EXPECT_EQ(ParseNotice(RowNotice(42)).Row, 42);
}

TEST(ClusterMessageTest, EveryCutOfAMessageIsRefused) {
    const std::string bytes = EncodeClusterMessage(Sample());
    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_THROW(DecodeClusterMessage(bytes.substr(0, size)), TClusterMessageError) << size;
    EXPECT_THROW(DecodeClusterMessage(bytes + "x"), TClusterMessageError);
}

// Offsets in the byte form of an empty message: magic 0-3, version 4, kind 5, origin 6-7,
// target 8-9, question 10-17, code 18-21, sessions 22-25, stamp 26-33, deadline 34-37, user
// 38-39, addressed 40, users 41-42, body 43-46.
TEST(ClusterMessageTest, HostileFieldsAreRefused) {
    const std::string good = EncodeClusterMessage(TClusterMessage());
    ASSERT_EQ(good.size(), 47u);
    struct Case {
        const char* what;
        size_t offset;
        std::string bytes;
    } const cases[] = {
        {"magic", 0, "XSCM"},
        {"version", 4, "\x02"},
        {"kind zero", 5, std::string(1, '\0')},
        {"kind unknown", 5, "\x06"},
        {"origin longer than the rest", 6, "\xff\x00"},
        {"user longer than its bound", 38, "\xff\xff"},
        {"addressed neither 0 nor 1", 40, "\x02"},
        {"more users than bytes", 41, "\xff\xff"},
        {"body of 4 GiB", 43, "\xff\xff\xff\xff"},
        {"body longer than the rest", 43, "\x01\x00\x00\x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        bad.replace(c.offset, c.bytes.size(), c.bytes);
        EXPECT_THROW(DecodeClusterMessage(bad), TClusterMessageError);
    }
}

TEST(ClusterMessageTest, FieldsOverTheirBoundsAreNotWritten) {
    TClusterMessage m;
    m.User = std::string(kMaxClusterName + 1, 'x');
    EXPECT_THROW(EncodeClusterMessage(m), TClusterMessageError);
    m = TClusterMessage();
    m.Users.assign(kMaxClusterUsers + 1, "x");
    EXPECT_THROW(EncodeClusterMessage(m), TClusterMessageError);
}

TEST(ClusterMessageTest, NotificationsOfAnyOtherFormAreRefused) {
    for (const char* text :
         {"", "X", "R", "R0", "R-1", "R12x", "R99999999999999999999", "I***", "Iabc"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseNotice(text), TClusterMessageError);
    }
}

}  // namespace
}  // namespace ns::test
