// The work models under real traffic: a second client makes the server broadcast to the
// client under test, whose handlers make requests of their own, while the main thread
// disconnects and reconnects it at random moments (and may switch its model in between).
// Bounded in time: STRESS_SECONDS (2 by default) of disorder per case, then a calm phase in
// which every push must arrive exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "system/Cleanup.h"
#include "tests/server/ServerTestSupport.h"
#include "transport/ClientSocketEngine.h"

namespace ns::test {
namespace {

constexpr TnsThreadModel kModels[] = {tmSingleSession, tmSingleThread, tmSemiPooling,
                                      tmThreadPooling};

int StressSeconds() {
    const char* text = std::getenv("STRESS_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 2;
}

struct TClient {
    TClient(uint16_t port, const std::string& user) {
        request.SetTimeOut(10);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = port;
        request.ConnectProp().UserName = user;
        request.SetClientEngine(&engine);
    }
    TClientSocketEngine engine;
    TRequest request;
};

struct StressCase {
    const char* name;
    TnsThreadModel model;
    bool switchModels;  // a random model at every reconnect
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const StressCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkModelStressTest : public ::testing::TestWithParam<StressCase> {
protected:
    void SetUp() override { InitMainThread(); }

    // What the receiver's handler saw; guarded by lock.
    std::mutex lock;
    std::map<int, int> handled;  // push number -> times handled
    std::vector<int> order;      // push numbers of the calm phase, as handled
    std::set<int> finished;      // push numbers whose handler has returned
    int calmRequests = 0;
    int calmRequestsOk = 0;
    std::atomic<int> calmFrom{std::numeric_limits<int>::max()};
};

TEST_P(WorkModelStressTest, EveryPushIsHandledAtMostOnceAndNothingHangs) {
    const StressCase& c = GetParam();
    TTestServer server(TestConfig());
    TClient receiver(server.Port(), "receiver");
    TClient pusher(server.Port(), "pusher");
    receiver.request.SetThreadCount(3);
    receiver.request.SetThreadModel(c.model);
    receiver.request.OnReceiveMsg = [&](TSocketRequest& sender, TNSThread*, const std::string&,
                                        int32_t, const std::string& command, const Variant& data,
                                        const Variant&) {
        if (command != "push") return;
        const int number = std::stoi(data.AsString());
        const bool calm = number >= calmFrom.load();
        auto done = Cleanup([&] {
            std::lock_guard<std::mutex> guard(lock);
            finished.insert(number);
        });
        {
            std::lock_guard<std::mutex> guard(lock);
            ++handled[number];
            if (calm) order.push_back(number);
        }
        // Under tmSingleSession the handler runs inside the main thread's socket read, whose
        // reader lock a request of that thread already holds while it reads: a request from
        // there takes the two locks in the other order (safe on one thread only).
        if (number % 10 != 0 || sender.ThreadModel() == tmSingleSession) return;
        // A request from the handler; during the disorder it may meet a closed link.
        Variant result;
        const bool ok = sender.SendClientMsg("echo", Variant(std::string("x")), result);
        if (!calm || c.switchModels) return;
        std::lock_guard<std::mutex> guard(lock);
        ++calmRequests;
        if (ok) ++calmRequestsOk;
    };
    receiver.request.SetConnected(true);
    pusher.request.SetConnected(true);
    ASSERT_TRUE(receiver.request.Connected() && pusher.request.Connected());

    // The pusher runs on a thread of its own: its requests wait on the wait object while
    // the main thread runs the loop.
    std::atomic<int> next{0};
    std::atomic<int> lastSent{-1};
    std::atomic<bool> stop{false};
    std::thread pushing([&] {
        while (!stop.load()) {
            const int number = next++;
            Variant result;
            if (pusher.request.SendClientMsg("push", Variant(std::to_string(number)), result))
                lastSent = number;
        }
    });

    // The pusher ends after its request in flight, whose reply the main loop receives.
    auto stopPusher = [&] {
        if (!pushing.joinable()) return;
        stop = true;
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            pushing.join();
            joined = true;
        });
        while (!joined.load()) PumpWait(10, 1, [&] { return joined.load(); });
        joiner.join();
    };
    auto pusherStopped = Cleanup(stopPusher);

    std::mt19937 random(12345);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
    int reconnects = 0;
    while (std::chrono::steady_clock::now() < until) {
        PumpWait(std::uniform_int_distribution<int>(5, 150)(random), 1);
        receiver.request.SetConnected(false);
        if (c.switchModels) receiver.request.SetThreadModel(kModels[random() % 4]);
        if (random() % 2) PumpWait(std::uniform_int_distribution<int>(0, 30)(random), 1);
        receiver.request.SetConnected(true);
        if (!receiver.request.Connected()) {
            ADD_FAILURE() << "reconnect failed: " << receiver.request.LastError;
            break;
        }
        ++reconnects;
    }

    // Calm: every push relayed from now on reaches the connected receiver.
    calmFrom = next.load();
    const auto calmUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < calmUntil) PumpWait(50, 1);
    stopPusher();
    const int last = lastSent.load();
    ASSERT_GE(last, calmFrom.load()) << "the calm phase pushed nothing";
    // Until every handler of the calm phase has returned: the disconnect below would fail a
    // request that one of them still has in flight.
    auto allFinished = [&] {
        std::lock_guard<std::mutex> guard(lock);
        for (int n = calmFrom.load(); n <= last; ++n)
            if (finished.count(n) == 0) return false;
        return true;
    };
    PumpWait(20000, 1, allFinished);

    receiver.request.SetConnected(false);
    pusher.request.SetConnected(false);

    std::lock_guard<std::mutex> guard(lock);
    EXPECT_GT(reconnects, 0);
    for (const auto& [number, times] : handled) EXPECT_EQ(times, 1) << "push " << number;
    for (int n = calmFrom.load(); n <= last; ++n)
        EXPECT_EQ(handled.count(n), 1u) << "push " << n << " of the calm phase was lost";
    // Every one of the handlers' requests on a steady link succeeds.
    if (c.model != tmSingleSession && !c.switchModels) {
        EXPECT_GT(calmRequestsOk, 0);
        EXPECT_EQ(calmRequestsOk, calmRequests)
            << calmRequests - calmRequestsOk << " of " << calmRequests << " failed";
    }
    // One thread handles one connection's pushes in the order they came.
    if ((c.model == tmSingleThread || c.model == tmSingleSession) && !c.switchModels) {
        for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]);
    }
}

const StressCase kCases[] = {
    {"SingleSession", tmSingleSession, false}, {"SingleThread", tmSingleThread, false},
    {"SemiPooling", tmSemiPooling, false},     {"ThreadPooling", tmThreadPooling, false},
    {"Switching", tmThreadPooling, true},
};

INSTANTIATE_TEST_SUITE_P(Models, WorkModelStressTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ns::test
