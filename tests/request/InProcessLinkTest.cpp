/*
 * Runs requests against a host function in the same process instead of a socket. FakeHost::Call
 * unpacks each packet, notes its code and type and, for an awaited request, builds a reply that
 * the request reads and then releases with a second call. The tests change the host's fields to
 * leave the reply out or give it a wrong ID, and check the codes seen and the errors raised.
 */
#include "request/InProcessLink.h"

#include <string>
#include <vector>

#include "tests/request/RequestFixture.h"

namespace ns {
namespace {

using test::MakeReply;
using test::RequestTest;
using test::SaveList;

// Stands in for the server's exported entry: answers every awaited request.
struct FakeHost {
    std::vector<int32_t> codes;
    std::vector<std::string> types;
    std::vector<uint8_t> reply;
    bool answer = true;
    int32_t idShift = 0;

    static int32_t Call(void* hostData, int32_t code, const uint8_t* data, int32_t size,
                        const uint8_t** reply, int32_t* replySize) {
        auto& self = *static_cast<FakeHost*>(hostData);
        // Noted before anything else, so codes also holds the drop-reply calls, which carry no
        // packet and add nothing to types.
        self.codes.push_back(code);
        if (code == kHostCodeDropReply) {
            self.reply.clear();
            return 0;
        }
        TMemoryStream in;
        in.WriteBuffer(data, size);
        // Writing leaves the position at the end, so the stream must be rewound before loading.
        in.SetPosition(0);
        TmList request;
        if (!request.LoadFromStream(in)) return 1;
        self.types.push_back(request.GetString("TYPE", ""));
        if (code != kHostCodeAwaitReply || !self.answer) return 0;
        auto answer = MakeReply(request, true);
        // A shift of 1 gives a well-formed reply to a request that nobody made.
        answer->SetInteger("ID", request.GetInteger("ID") + self.idShift);
        TnsParams out;
        out.AddParam("HOST", Variant(std::string("yes")));
        out.SaveToList("BORESULT", *answer);
        // The bytes stay in the host because the caller gets only a pointer to them. They must
        // live until the drop-reply call clears them.
        self.reply = SaveList(*answer);
        *reply = self.reply.data();
        *replySize = static_cast<int32_t>(self.reply.size());
        return 0;
    }
};

class InProcessTest : public RequestTest {
protected:
    TRequest& Linked() {
        TRequest& r = MakeRequest();
        r.SetClientEngine(nullptr);
        r.SetInProcessHost(&FakeHost::Call, &host);
        r.SetTimeOut(1);
        return r;
    }
    FakeHost host;
};

TEST_F(InProcessTest, RequestGoesToTheHostAndBack) {
    TRequest& r = Linked();
    EXPECT_TRUE(r.Connected());
    TnsParams out;
    ASSERT_TRUE(r.ExecuteBO("X", nullptr, &out));
    EXPECT_EQ(out.ParamValue("HOST", Variant::Null()).AsString(), "yes");
    // One awaited request makes two calls: 999 carries the packet, 970 releases the reply.
    EXPECT_EQ(host.codes, (std::vector<int32_t>{999, 970}));
    EXPECT_EQ(host.types, std::vector<std::string>{"BOEXEC"});
    EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(InProcessTest, PacketWithoutAWaiterIsNotAnswered) {
    TRequest& r = Linked();
    TmList note;
    note.SetString("TYPE", "NOTE");
    r.SendPacket(note);
    // The reply is released here too, although none was given.
    EXPECT_EQ(host.codes, (std::vector<int32_t>{998, 970}));
    r.SendPing();  // control packets do not reach the host
    EXPECT_EQ(host.codes.size(), 2u);
}

TEST_F(InProcessTest, MissingOrMismatchedAnswerIsATimeOut) {
    TRequest& r = Linked();
    // The first round gives no reply, the second a reply whose ID is one too high. Both must end
    // as the same time-out, so a mismatched reply is never taken for the awaited one.
    for (bool answer : {false, true}) {
        host.answer = answer;
        host.idShift = answer ? 1 : 0;
        errors.clear();
        EXPECT_FALSE(r.ExecuteBO("X", nullptr, nullptr));
        EXPECT_EQ(r.LastError, "Error: Request Timeout");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].isTimeOut);
    }
}

TEST_F(InProcessTest, RawSendIsRefused) {
    TRequest& r = Linked();
    TMemoryStream source, dest;
    try {
        r.RawSend(source, dest, true);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot use RawSend on RawClient mode");
    }
}

}  // namespace
}  // namespace ns
