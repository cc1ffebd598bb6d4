#include "fileclient/FileClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "system/NsErrors.h"
#include "tests/support/ConnectToPeer.h"
#include "tests/support/RequestPeer.h"
#include "transport/ClientSocketEngine.h"

namespace ns {
namespace {

using test::MakeReply;
using test::ReplyRefused;
using test::TFileServeScript;
using test::TPeerLink;
using test::TRequestPeer;

// Byte i is i * 7 + 3 modulo 256, so the content starts 3, 10, 17 and neighbouring bytes differ; a
// copy that is off by one byte fails the comparison.
std::vector<uint8_t> Content(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A request logged in to a peer that serves one file.
class FileClientTest : public ::testing::Test {
protected:
    void Serve(std::vector<uint8_t> content) {
        InitMainThread();
        script = std::make_unique<TFileServeScript>(std::move(content));
        peer.SetHandler(script->Handler());
        request = std::make_unique<TRequest>();
        request->SetTimeOut(20);
        ASSERT_TRUE(ConnectToPeer(*request, engine, peer));
        client = request->CreateFileClient();
    }
    void TearDown() override {
        client.reset();
        request.reset();
    }

    TRequestPeer peer;
    TClientSocketEngine engine;
    std::unique_ptr<TFileServeScript> script;
    std::unique_ptr<TRequest> request;
    std::unique_ptr<TFileClient> client;
};

// progress lists the expected (current, total) pairs in order, and nexts is the number of block
// requests the server should have counted.
struct CopyCase {
    size_t size;
    std::vector<std::pair<int32_t, int32_t>> progress;
    int nexts;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class FileCopyTest : public FileClientTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(FileCopyTest, CopiesTheWholeFile) {
    const auto& c = GetParam();
    const std::vector<uint8_t> content = Content(c.size);
    Serve(content);
    std::vector<std::pair<int32_t, int32_t>> progress;
    client->OnProgress = [&](TCustomFileClient&, int32_t cur, int32_t total) {
        progress.emplace_back(cur, total);
    };
    client->Open("LUMOX.EXE", fmShareDenyNone);
    EXPECT_TRUE(client->Opened());
    EXPECT_EQ(client->Alias(), "A1");
    EXPECT_EQ(client->LastReadSize(), 0);
    TMemoryStream local;
    EXPECT_EQ(client->ReadToStream(local, false), static_cast<int32_t>(c.size));
    EXPECT_EQ(client->LastReadSize(), static_cast<int32_t>(c.size));
    ASSERT_EQ(local.GetSize(), static_cast<int64_t>(c.size));
    // An empty stream may have no memory at all, and memcmp must not be given a null pointer even
    // for zero bytes, so size 0 skips the comparison.
    EXPECT_TRUE(c.size == 0 || std::memcmp(local.Memory(), content.data(), c.size) == 0);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(script->Nexts.load(), c.nexts);

    // Checks the open request as it arrived at the peer, including that TYPE and ID come first and
    // that the mode travels as the plain number 64.
    auto open = peer.Message(1);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->Count(), 5);
    EXPECT_EQ(open->Items(0).Name, "TYPE");
    EXPECT_EQ(open->GetString("TYPE"), "#FILESERV");
    EXPECT_EQ(open->Items(1).Name, "ID");
    EXPECT_EQ(open->GetString("FLE_NAME"), "LUMOX.EXE");
    EXPECT_EQ(open->GetString("COMMAND"), "FLE_OPEN");
    EXPECT_EQ(open->GetInteger("FLE_MODE"), 64);
}

// A block holds 8192 bytes and only a short one ends the copy. A file of exactly 8192 therefore
// needs a second request, which brings nothing and reports no progress, while 8193 also takes two.
// The last size is 24581: three full blocks and one of 5 bytes, so four requests.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileCopyTest,
    ::testing::Values(CopyCase{0, {}, 1}, CopyCase{8192, {{8192, 8192}}, 2},
                      CopyCase{8193, {{8192, 8193}, {8193, 8193}}, 2},
                      CopyCase{3 * 8192 + 5,
                               {{8192, 24581}, {16384, 24581}, {24576, 24581}, {24581, 24581}},
                               4}));

// The flag is set while the first block is being reported, but the second is still fetched and
// stored, so 16384 of the 40960 bytes arrive. Cancelling is not an error: the call returns the
// number of bytes copied.
TEST_F(FileClientTest, CancelStopsAfterOneMoreFullBlock) {
    Serve(Content(5 * 8192));
    client->OnProgress = [&](TCustomFileClient& sender, int32_t, int32_t) {
        sender.Cancelled.store(true);
    };
    client->Open("F", 0);
    TMemoryStream local;
    EXPECT_EQ(client->ReadToStream(local, false), 2 * 8192);
    EXPECT_EQ(local.GetSize(), 2 * 8192);
}

TEST_F(FileClientTest, PositionsAndFromCurrent) {
    Serve(Content(20000));
    client->Open("F", 0);
    client->SetPosition(15000);
    EXPECT_EQ(client->Position(), 15000);
    EXPECT_EQ(client->GetPosition(), 15000);
    EXPECT_EQ(client->GetSize(), 20000);
    std::vector<int32_t> totals;
    client->OnProgress = [&](TCustomFileClient&, int32_t, int32_t total) {
        totals.push_back(total);
    };
    TMemoryStream local;
    // Reading from the current position leaves 20000 - 15000 = 5000 bytes. That is less than one
    // block, so progress is reported once, with 5000 as its total.
    EXPECT_EQ(client->ReadToStream(local, true), 5000);
    EXPECT_EQ(totals, std::vector<int32_t>{5000});
    EXPECT_EQ(client->LastReadSize(), 20000) << "the file's size, not what was left of it";
    EXPECT_EQ(client->Position(), 20000);
    // GetPosition asks the server and leaves Position alone.
    client->SetPosition(0);
    EXPECT_EQ(client->Position(), 0);
    uint8_t one[1];
    EXPECT_EQ(client->ReadBlock(one, 1), 1);
    EXPECT_EQ(client->Position(), 1);
    EXPECT_EQ(client->GetPosition(), 1);
}

// Close sends a command only while a file is open, so calling it before Open or twice in a row is
// harmless. It also sets Position back to 0.
TEST_F(FileClientTest, CloseOnlyOnceAndOnlyWhenOpen) {
    Serve(Content(10));
    client->Close();
    EXPECT_EQ(script->Closes.load(), 0);
    client->Open("F", 0);
    client->Close();
    client->Close();
    EXPECT_EQ(script->Closes.load(), 1);
    EXPECT_FALSE(client->Opened());
    EXPECT_EQ(client->Position(), 0);

    // Freed after the link dropped: nothing is sent, nothing raised.
    client->Open("F", 0);
    // The file is still open on the client's side here, so the destructor has to notice the lost
    // link and skip the close command.
    request->SetConnected(false);
    EXPECT_NO_THROW(client.reset());
    EXPECT_EQ(script->Closes.load(), 1);
}

TEST_F(FileClientTest, DestructionClosesTheFile) {
    Serve(Content(10));
    client->Open("F", 0);
    client.reset();
    EXPECT_EQ(script->Closes.load(), 1);
}

TEST_F(FileClientTest, FailedCommandRaisesTheServiceError) {
    Serve(Content(10));
    // The handler is replaced only after the login, so Open is the first command to be refused.
    peer.SetHandler([](TPeerLink& link, TmList& m) { ReplyRefused(link, m, 2, "no such file"); });
    try {
        client->Open("MISSING", 0);
        FAIL();
    } catch (const Exception& e) {
        // The message code is the id of the failed request, which is known only at run time, so
        // the expected text is built from LastRequestID.
        const std::string expected = "File Service Error\r\nErrorCode: 2,  MessageCode:" +
                                     std::to_string(request->LastRequestID.load()) +
                                     "\r\nServerError:no such file";
        EXPECT_EQ(e.what(), expected);
    }
    EXPECT_FALSE(client->Opened());
    EXPECT_EQ(client->Alias(), "");
}

// A reply block that does not fit what was asked for must never touch the caller's buffer
// beyond its size.
struct BadBlockCase {
    // claimExtra is added to the size the reply states, and carryShort is taken off the bytes it
    // carries. For a request of 16, the rows claim 20 or carry 13.
    const char* name;
    int32_t claimExtra;
    int32_t carryShort;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const BadBlockCase& c, std::ostream* os) {
    *os << c.name;
}

class BadBlockTest : public FileClientTest, public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(BadBlockTest, IsAClearError) {
    Serve(Content(100));
    script->ClaimExtra.store(GetParam().claimExtra);
    script->CarryShort.store(GetParam().carryShort);
    client->Open("F", 0);
    // Only the first 16 bytes are offered to ReadBlock. The 8 behind them are filled with 0xEE, so
    // a write past the end shows up in the loop below.
    std::vector<uint8_t> buffer(16 + 8, 0xEE);
    try {
        client->ReadBlock(buffer.data(), 16);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "File Service Error\r\nInvalid block size");
    }
    for (size_t i = 16; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
    EXPECT_EQ(client->Position(), 0) << "a failed read changes nothing";
}

// DATA that is not bytes at all: the error still says which service failed.
TEST_F(FileClientTest, BlockOfTheWrongKindIsAServiceError) {
    Serve(Content(100));
    client->Open("F", 0);
    // Position and size are what a good reply would state, so the integer in DATA is the only
    // thing wrong with it.
    peer.SetHandler([](TPeerLink& link, TmList& m) {
        auto reply = MakeReply(m, true);
        reply->SetInteger("FLE_POS", 16);
        reply->SetInteger("FLE_PSIZE", 16);
        reply->SetInteger("DATA", 7);
        link.SendList(*reply);
    });
    uint8_t buffer[16];
    try {
        client->ReadBlock(buffer, 16);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "File Service Error\r\nIncompatible data type");
    }
    EXPECT_EQ(client->Position(), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, BadBlockTest,
                         ::testing::Values(BadBlockCase{"ClaimsMore", 4, 0},
                                           BadBlockCase{"CarriesLess", 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ns
