// Hostile logged-in users at once against one server program for a few seconds: a question
// flood, lock churn with expiring locks, an addressee flood, compressed broadcasts, a held
// transaction, many counters and heavy echoed logins. Afterwards a bystander who logged in
// beforehand must still be served, a well-behaved sender must have lost nothing, unique
// numbers must be distinct, and the server's memory must have stayed bounded. Every hostile
// request must be answered, with success or a refusal, never left without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encoding/NsParams.h"
#include "tests/server/HostileLoad.h"
#include "tests/server/ServerProgram.h"
#include "tests/server/ServerTestSupport.h"
#include "wire/PacketTypes.h"

#ifdef NS_SERVER_PROGRAM

namespace ns::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kAttackTime{4000};
constexpr int kRelayTimeoutSec = 2;  // open questions come back within the test
constexpr int kQuestions = 3000;
constexpr int kChurnOwners = 20;
constexpr int kLocksPerOwner = 200;
constexpr int kAddressedMessages = 20;
constexpr int kNamesPerMessage = 500;
constexpr int kCompressedMessages = 4;
constexpr int kInflatedBytes = 512 << 10;
constexpr int kMaxCounters = 1000;
constexpr int kCountersAsked = 1500;
constexpr int kEchoLinks = 2;
constexpr int kEchoLogins = 4;
constexpr int kEchoElements = 100000;
constexpr int kSteadyBroadcasts = 60;
constexpr int64_t kResidentBoundKiB = 256 << 10;

// The bounds against hostile users, set low so that their refusals show within seconds.
std::vector<std::string> HardeningOptions() {
    const std::vector<std::pair<std::string, std::string>> options = {
        {"--max-questions-per-user", "1000"}, {"--max-questions", "2000"},
        {"--max-addressees", "100"},          {"--broadcast-rate", "4000000"},
        {"--transaction-timeout", "2"},       {"--max-locks", "5000"},
        {"--max-lock-owners", "10"},          {"--max-counters-per-user", "500"}};
    std::vector<std::string> args;
    for (const auto& [option, value] : options) args.insert(args.end(), {option, value});
    return args;
}

// What each kind of hostile request may be answered with; nothing else, and no silence.
const std::set<int32_t> kQuestionCodes{30, 31, 32, 35};
const std::set<int32_t> kLockCodes{0, 50, 53, 55, 56};
const std::set<int32_t> kAddresseeCodes{0, 36, 37};
const std::set<int32_t> kBroadcastCodes{0, 37};
const std::set<int32_t> kTransactionCodes{0, 40, 41, 42, 81, 83};
const std::set<int32_t> kCounterCodes{0, 63, 64};
const std::set<int32_t> kLoginCodes{0};

void ExpectAnsweredWith(TAnswerCounts& answers, int64_t asked, const std::set<int32_t>& allowed,
                        const std::string& what) {
    EXPECT_EQ(answers.Total(), asked) << what << ": " << answers.Text();
    for (const auto& [code, count] : answers.Counts())
        EXPECT_TRUE(allowed.contains(code))
            << what << " answered with " << code << " (" << count << " times): " << answers.Text();
}

// Sends list as id and counts its answer.
bool SendCounted(TRawClient& link, TmList& list, TAnswerCounts& answers, int timeoutMs = 15000) {
    TmList reply;
    const bool answered =
        link.SendList(list) && AwaitReply(link, list.GetInteger("ID"), reply, timeoutMs);
    answers.Add(answered, reply);
    return answered;
}

std::unique_ptr<TmList> KvPut(int32_t id, const std::string& key, const std::string& value) {
    auto list = MakeList({Int("ID", id), Str("TYPE", "BOEXEC"), Str("BONAME", "Kv_Put")});
    TnsParams params;
    params.AddParam("KEY", Variant(key));
    params.AddParam("VALUE", Variant(value));
    params.SaveToList("PARAMS", *list);
    return list;
}

std::unique_ptr<TmList> KvGet(int32_t id, const std::string& key) {
    auto list = MakeList({Int("ID", id), Str("TYPE", "BOEXEC"), Str("BONAME", "Kv_Get")});
    TnsParams params;
    params.AddParam("KEY", Variant(key));
    params.SaveToList("PARAMS", *list);
    return list;
}

std::unique_ptr<TmList> UniqueId(int32_t id, const std::string& field) {
    return MakeList({Int("ID", id), Str("TYPE", "UNIQUEID"), Str("FIELD", field), Int("IDINC", 1)});
}

// A logged-in link that keeps its own request numbers.
struct TUser {
    TUser(uint16_t port, const std::string& name, const std::vector<TEntry>& extra = {})
        : Link(port) {
        LoggedIn = LogIn(Link, NextId(), name, "", extra);
    }
    int32_t NextId() { return ++Id; }
    TRawClient Link;
    bool LoggedIn = false;
    int32_t Id = 0;
};

// The pong to a ping, among whatever else the link was pushed.
bool PingAnswered(TRawClient& link) {
    if (!link.Send(BuildPingFrame())) return false;
    const auto deadline = Clock::now() + milliseconds(10000);
    while (Clock::now() < deadline) {
        const auto payload = link.ReadPayload(10000);
        if (!payload) return false;
        int32_t version = 0;
        if (ParsePong(payload->data(), static_cast<int64_t>(payload->size()), version)) return true;
    }
    return false;
}

TEST(HostileMixStressTest, ABystanderIsServedAndNothingIsLostWhileHostileUsersAttackAtOnce) {
    TTempFolder folder;
    std::vector<std::string> args{"--database",         folder.PathOf("services.db"),
                                  "--threads",          "2",
                                  "--login-fail-delay", "0",
                                  "--relay-timeout",    std::to_string(kRelayTimeoutSec),
                                  "--db-busy-timeout",  "500",
                                  "--max-counters",     std::to_string(kMaxCounters),
                                  "--log-level",        "warning"};
    const auto bounds = HardeningOptions();
    args.insert(args.end(), bounds.begin(), bounds.end());
    TServerProgram server(NS_SERVER_PROGRAM, args, 0, folder.PathOf("server.log"));
    ASSERT_NE(server.Port(), 0) << server.FirstLine();
    const uint16_t port = server.Port();
    TResidentPeak resident(server.Pid());

    // Logged in before anything starts: the bystander, the question's target who reads but
    // never answers, the addressee, and a steady listener.
    TUser bystander(port, "bystander");
    TUser bob(port, "bob");
    TUser carol(port, "carol");
    TUser listener(port, "listener");
    ASSERT_TRUE(bystander.LoggedIn && bob.LoggedIn && carol.LoggedIn && listener.LoggedIn);
    std::vector<int64_t> numbers;
    {
        TmList reply;
        const int32_t id = bystander.NextId();
        ASSERT_TRUE(bystander.Link.SendList(*UniqueId(id, "shared")) &&
                    AwaitReply(bystander.Link, id, reply));
        ASSERT_TRUE(reply.GetBoolean("RESULT")) << reply.GetString("MSG");
        numbers.push_back(reply.GetInt64("DATA"));
    }
    TLinkReader bobReads(bob.Link);
    TLinkReader carolReads(carol.Link);
    TLinkReader listenerReads(listener.Link);

    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    auto attack = [&](std::function<void()> body) { attackers.emplace_back(std::move(body)); };

    // Questions to bob, never answered.
    TUser asker(port, "asker");
    ASSERT_TRUE(asker.LoggedIn);
    TLinkReader askerReads(asker.Link);
    attack([&] {
        std::vector<uint8_t> all;
        for (int i = 0; i < kQuestions; ++i) {
            const auto frame = ListFrame(*ClientMessage(1000 + i, "#ASK", Variant("@bob Q")));
            all.insert(all.end(), frame.begin(), frame.end());
        }
        asker.Link.Send(all);
    });

    // Owners after owners, each taking locks that expire at once.
    TAnswerCounts lockAnswers;
    std::atomic<int64_t> locksAsked{0};
    attack([&] {
        TUser churn(port, "churn");
        for (int owner = 0; owner < kChurnOwners && !stop; ++owner) {
            if (!LogIn(churn.Link, churn.NextId(), "churn", "",
                       {Str("LOCKID", Numbered("churn-", owner))}))
                return;
            for (int i = 0; i < kLocksPerOwner && !stop; ++i) {
                auto lock =
                    MakeList({Int("ID", churn.NextId()), Str("TYPE", "LOCK"),
                              Str("DATA", Numbered("lock-", i)), Int("LOCKTIME", 1 + i % 5)});
                ++locksAsked;
                if (!SendCounted(churn.Link, *lock, lockAnswers)) return;
            }
        }
    });

    // One user named hundreds of times per message.
    TAnswerCounts addresseeAnswers;
    attack([&] {
        TUser mallory(port, "mallory");
        std::string names = "@carol";
        for (int i = 1; i < kNamesPerMessage; ++i) names += ",carol";
        for (int i = 0; i < kAddressedMessages; ++i) {
            auto message = ClientMessage(mallory.NextId(), "CHAT", Variant(names + " hi"));
            if (!SendCounted(mallory.Link, *message, addresseeAnswers)) return;
        }
    });

    // Broadcasts that inflate to far more than was sent.
    TAnswerCounts broadcastAnswers;
    attack([&] {
        TUser inflater(port, "inflater");
        for (int i = 0; i < kCompressedMessages; ++i) {
            auto message =
                ClientMessage(inflater.NextId(), "BIG", Variant(std::string(kInflatedBytes, 'z')));
            message->Compress = true;
            message->MinCompressSize = 0;
            if (!SendCounted(inflater.Link, *message, broadcastAnswers)) return;
        }
    });

    // A transaction held over the whole attack, and a writer that keeps trying.
    TAnswerCounts holderAnswers, writerAnswers;
    attack([&] {
        TUser holder(port, "holder");
        auto start = MakeList({Int("ID", holder.NextId()), Str("TYPE", "STARTTRANSACTION")});
        SendCounted(holder.Link, *start, holderAnswers);
        SendCounted(holder.Link, *KvPut(holder.NextId(), "held", "1"), holderAnswers);
        while (!stop) {
            auto check = MakeList(
                {Int("ID", holder.NextId()), Str("TYPE", "CHKLOCK"), Str("DATA", "keep-alive")});
            TAnswerCounts ignored;
            SendCounted(holder.Link, *check, ignored);
            std::this_thread::sleep_for(milliseconds(200));
        }
        auto commit = MakeList({Int("ID", holder.NextId()), Str("TYPE", "COMMIT")});
        SendCounted(holder.Link, *commit, holderAnswers);
    });
    attack([&] {
        TUser writer(port, "writer");
        for (int n = 0; !stop; ++n) {
            auto start = MakeList({Int("ID", writer.NextId()), Str("TYPE", "STARTTRANSACTION")});
            auto put = KvPut(writer.NextId(), "w", std::to_string(n));
            auto commit = MakeList({Int("ID", writer.NextId()), Str("TYPE", "COMMIT")});
            if (!SendCounted(writer.Link, *start, writerAnswers) ||
                !SendCounted(writer.Link, *put, writerAnswers) ||
                !SendCounted(writer.Link, *commit, writerAnswers))
                return;
        }
    });

    // More counters than the server keeps.
    TAnswerCounts counterAnswers;
    attack([&] {
        TUser hog(port, "hog");
        // Past the server's bound even on a slow machine: the time limit ends the hog only
        // once it has asked for more counters than the server keeps.
        for (int i = 0; i < kCountersAsked && (!stop || i <= kMaxCounters); ++i)
            if (!SendCounted(hog.Link, *UniqueId(hog.NextId(), Numbered("hog-", i)),
                             counterAnswers))
                return;
    });

    // Logins again and again on logged-in links, each with a compressed DATA that inflates
    // to a large array the reply hands back.
    TAnswerCounts echoAnswers;
    for (int l = 0; l < kEchoLinks; ++l)
        attack([&] {
            TUser echo(port, "echo");
            for (int i = 0; i < kEchoLogins; ++i) {
                auto login = LoginList(echo.NextId(), "echo", "");
                TnsParams data;
                data.AddParam(
                    "A", Variant::Array(varByte, 0,
                                        std::vector<Variant>(kEchoElements, Variant::Byte(1))));
                data.SaveToList("DATA", *login);
                login->Compress = true;
                login->MinCompressSize = 0;
                if (!SendCounted(echo.Link, *login, echoAnswers, 30000)) return;
            }
        });

    // Meanwhile, a well-behaved sender and a user who takes unique numbers.
    TAnswerCounts steadyAnswers;
    attack([&] {
        TUser steady(port, "steady");
        for (int i = 0; i < kSteadyBroadcasts; ++i) {
            auto message = ClientMessage(steady.NextId(), "TICK", Variant(std::to_string(i)));
            if (!SendCounted(steady.Link, *message, steadyAnswers)) return;
            std::this_thread::sleep_for(kAttackTime / kSteadyBroadcasts);
        }
    });
    std::vector<int64_t> takenNumbers;
    TAnswerCounts takerAnswers;
    attack([&] {
        TUser taker(port, "taker");
        while (!stop) {
            TmList reply;
            const int32_t id = taker.NextId();
            const bool answered =
                taker.Link.SendList(*UniqueId(id, "shared")) && AwaitReply(taker.Link, id, reply);
            takerAnswers.Add(answered, reply);
            if (!answered) return;
            if (reply.GetBoolean("RESULT")) takenNumbers.push_back(reply.GetInt64("DATA"));
            std::this_thread::sleep_for(milliseconds(5));
        }
    });

    std::this_thread::sleep_for(kAttackTime);
    stop = true;
    for (auto& t : attackers) t.join();
    // Every open question comes back once its time is up.
    const auto questionDeadline = Clock::now() + std::chrono::seconds(kRelayTimeoutSec + 8);
    while (askerReads.Answers().Total() < kQuestions && Clock::now() < questionDeadline)
        std::this_thread::sleep_for(milliseconds(100));

    // The bystander: connected, and its ping, login, Kv_Put, Kv_Get and UNIQUEID answered.
    EXPECT_TRUE(PingAnswered(bystander.Link));
    TmList reply;
    EXPECT_TRUE(LogIn(bystander.Link, bystander.NextId(), "bystander", "", {}, &reply))
        << reply.GetString("MSG");
    int32_t id = bystander.NextId();
    ASSERT_TRUE(bystander.Link.SendList(*KvPut(id, "bystander", "still here")) &&
                AwaitReply(bystander.Link, id, reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT")) << reply.GetString("MSG");
    id = bystander.NextId();
    ASSERT_TRUE(bystander.Link.SendList(*KvGet(id, "bystander")) &&
                AwaitReply(bystander.Link, id, reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT")) << reply.GetString("MSG");
    {
        TnsParams out;
        out.LoadFromList("BORESULT", reply);
        EXPECT_EQ(out.ParamValue("VALUE", Variant::Null()).AsString(), "still here");
    }
    id = bystander.NextId();
    ASSERT_TRUE(bystander.Link.SendList(*UniqueId(id, "shared")) &&
                AwaitReply(bystander.Link, id, reply));
    EXPECT_TRUE(reply.GetBoolean("RESULT")) << reply.GetString("MSG");
    numbers.push_back(reply.GetInt64("DATA"));

    // Unique numbers handed out are all distinct.
    numbers.insert(numbers.end(), takenNumbers.begin(), takenNumbers.end());
    EXPECT_GT(takenNumbers.size(), 0u);
    EXPECT_EQ(std::set<int64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
    ExpectAnsweredWith(takerAnswers, takerAnswers.Total(), {0}, "unique numbers");

    // The steady listener got every broadcast of the well-behaved sender, in order.
    ExpectAnsweredWith(steadyAnswers, kSteadyBroadcasts, {0}, "steady broadcasts");
    const auto deadline = Clock::now() + milliseconds(5000);
    while (listenerReads.BroadcastsFrom("steady").size() < kSteadyBroadcasts &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(50));
    std::vector<std::string> expected;
    for (int i = 0; i < kSteadyBroadcasts; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(listenerReads.BroadcastsFrom("steady"), expected);
    EXPECT_FALSE(listenerReads.Closed());

    // Every hostile request was answered, with success or a refusal.
    ExpectAnsweredWith(askerReads.Answers(), kQuestions, kQuestionCodes, "questions");
    ExpectAnsweredWith(lockAnswers, locksAsked.load(), kLockCodes, "locks");
    ExpectAnsweredWith(addresseeAnswers, kAddressedMessages, kAddresseeCodes, "addressees");
    ExpectAnsweredWith(broadcastAnswers, kCompressedMessages, kBroadcastCodes,
                       "compressed broadcasts");
    ExpectAnsweredWith(holderAnswers, 3, kTransactionCodes, "held transaction");
    ExpectAnsweredWith(writerAnswers, writerAnswers.Total(), kTransactionCodes, "writer");
    ExpectAnsweredWith(counterAnswers, counterAnswers.Total(), kCounterCodes, "counters");
    EXPECT_GT(counterAnswers.Total(), kMaxCounters) << counterAnswers.Text();
    ExpectAnsweredWith(echoAnswers, kEchoLinks * kEchoLogins, kLoginCodes, "echoed logins");

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Shadow memory dwarfs the bound under a sanitizer.
#else
    EXPECT_LT(resident.Peak(), kResidentBoundKiB) << "server resident size, KiB";
#endif
    std::printf("[ figures  ] peak resident %lld KiB; questions %s; locks %s; counters %s\n",
                static_cast<long long>(resident.Peak()), askerReads.Answers().Text().c_str(),
                lockAnswers.Text().c_str(), counterAnswers.Text().c_str());
}

}  // namespace
}  // namespace ns::test

#endif
