#include "platform/SocketWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/MainLoop.h"
#include "tests/support/TestSockets.h"

namespace ns {
namespace {

// Connected socket pairs: the watched end and the end the test writes to or closes.
class SocketWatchTest : public ::testing::Test {
protected:
    struct TPair {
        TSocketHandle watched = test::kNoTestSocket;
        TSocketHandle peer = test::kNoTestSocket;
        TSocketWatchId id = 0;
        int calls = 0;
        unsigned lastConditions = 0;
    };

    void SetUp() override { InitMainThread(); }
    void TearDown() override {
        for (auto& p : pairs_) {
            RemoveSocketWatch(p->id);
            test::CloseSocket(p->watched);
            if (p->peer != test::kNoTestSocket) test::CloseSocket(p->peer);
        }
    }

    // Watches a new pair's end; `handler` runs after the call is counted, and its result
    // (true when none) keeps the watch.
    TPair& Watch(unsigned conditions, std::function<bool(TPair&)> handler = {}) {
        TSocketHandle fds[2];
        test::MakeSocketPair(fds);
        pairs_.push_back(std::make_unique<TPair>());
        TPair& p = *pairs_.back();
        p.watched = fds[0];
        p.peer = fds[1];
        p.id = AddSocketWatch(p.watched, conditions, [&p, handler](TSocketWatchId id, unsigned c) {
            EXPECT_EQ(id, p.id);
            ++p.calls;
            p.lastConditions = c;
            return handler ? handler(p) : true;
        });
        return p;
    }
    static void Write(TPair& p) { ASSERT_EQ(test::WriteSome(p.peer, "x", 1), 1); }
    static void ReadOne(TPair& p) {
        char c;
        ASSERT_EQ(test::ReadSome(p.watched, &c, 1), 1);
    }
    // Dispatches until nothing more is pending.
    static void Drain() {
        for (int i = 0; i < 50; ++i) PumpMessage();
    }

    std::vector<std::unique_ptr<TPair>> pairs_;
};

TEST_F(SocketWatchTest, UnreadDataIsReportedAgainUntilRead) {
    TPair& p = Watch(wcRead, [](TPair& self) {
        if (self.calls >= 3) ReadOne(self);
        return true;
    });
    Write(p);
    Drain();
    EXPECT_EQ(p.calls, 3);
    EXPECT_EQ(p.lastConditions, unsigned{wcRead});
    Write(p);
    Drain();
    EXPECT_EQ(p.calls, 4);  // new data, newly reported
}

// Both sockets are ready in the same wake-up; the first handler to run ends the other
// watch, in the ways a watch can end.
TEST_F(SocketWatchTest, AnEndedWatchReportsNothingMoreEvenWhenItWasReady) {
    enum class TEnd { RemoveOther, RemoveSelf, ReturnFalse };
    for (TEnd end : {TEnd::RemoveOther, TEnd::RemoveSelf, TEnd::ReturnFalse}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::vector<TPair*> both;
        auto handler = [&](TPair& self) {
            ReadOne(self);
            if (end == TEnd::ReturnFalse) return false;
            for (TPair* p : both)
                if ((end == TEnd::RemoveOther) != (p == &self)) RemoveSocketWatch(p->id);
            return true;
        };
        both = {&Watch(wcRead, handler), &Watch(wcRead, handler)};
        Write(*both[0]);
        Write(*both[1]);
        Drain();
        const int calls = both[0]->calls + both[1]->calls;
        EXPECT_EQ(calls, end == TEnd::RemoveOther ? 1 : 2);
        EXPECT_LE(both[0]->calls, 1);
        EXPECT_LE(both[1]->calls, 1);
    }
}

// A handler that pumps the loop while it waits gets the events of other sockets and of its
// own from that nested loop.
TEST_F(SocketWatchTest, HandlersRunFromALoopNestedInAHandler) {
    int depth = 0;
    std::map<TPair*, int> depthSeen;
    TPair* other = nullptr;
    TPair& outer = Watch(wcRead, [&](TPair& self) {
        ReadOne(self);
        depthSeen[&self] = std::max(depthSeen[&self], depth);
        if (depth > 0) return true;
        ++depth;
        Write(*other);
        Write(self);
        PumpWait(5000, 1, [&] { return other->calls > 0 && self.calls > 1; });
        --depth;
        return true;
    });
    other = &Watch(wcRead, [&](TPair& self) {
        ReadOne(self);
        depthSeen[&self] = depth;
        return true;
    });
    Write(outer);
    Drain();
    EXPECT_EQ(outer.calls, 2);
    EXPECT_EQ(other->calls, 1);
    EXPECT_EQ(depthSeen[&outer], 1);
    EXPECT_EQ(depthSeen[other], 1);
}

// A burst of ready sockets is served by one turn of the loop, but a handler's error ends
// that turn: the pump rethrows it before any other handler runs, and the rest wait for the
// next turns.
TEST_F(SocketWatchTest, OneTurnServesEveryReadySocketUntilAHandlerThrows) {
    constexpr int kSockets = 10;
    for (const bool throwing : {false, true}) {
        SCOPED_TRACE(throwing);
        std::vector<TPair*> ready;
        for (int i = 0; i < kSockets; ++i)
            ready.push_back(&Watch(wcRead, [throwing](TPair& self) -> bool {
                ReadOne(self);
                if (throwing) throw std::runtime_error("handler failed");
                return true;
            }));
        for (TPair* p : ready) Write(*p);
        auto served = [&] {
            int calls = 0;
            for (TPair* p : ready) calls += p->calls;
            return calls;
        };
        if (!throwing) {
            PumpMessage();
            EXPECT_EQ(served(), kSockets);
            continue;
        }
        for (int turn = 1; turn <= kSockets; ++turn) {
            EXPECT_THROW(PumpMessage(), std::runtime_error);
            EXPECT_EQ(served(), turn);
        }
        Drain();
        for (TPair* p : ready) EXPECT_EQ(p->calls, 1);
    }
}

TEST_F(SocketWatchTest, ReportsTheConditionsAskedForAndHangUpAlways) {
    struct TCase {
        unsigned asked;
        bool closePeer;
        unsigned reported;  // the conditions the first report must include
        unsigned absent;    // and those it must not
    } cases[] = {
        {wcWrite, false, wcWrite, wcRead | wcHangUp},
        {wcRead, false, 0, ~0u},  // nothing written, nothing reported
        {0, true, wcHangUp, wcWrite},
        {wcRead, true, wcRead | wcHangUp, wcWrite},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.asked);
        TPair& p = Watch(c.asked, [](TPair&) { return false; });
        if (c.closePeer) {
            test::CloseSocket(p.peer);
            p.peer = test::kNoTestSocket;
        }
        Drain();
        EXPECT_EQ(p.calls, c.reported == 0 ? 0 : 1);
        if (c.reported == 0) continue;
        EXPECT_EQ(p.lastConditions & c.reported, c.reported);
        EXPECT_EQ(p.lastConditions & c.absent, 0u);
    }
}

}  // namespace
}  // namespace ns
