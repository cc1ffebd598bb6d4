// Session hubs of several instances joined by a cluster link that carries each message
// through its byte form, as the database would: pushes, questions, presence and the end of
// an instance behave as on one server, whichever hub each party is on.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encoding/Stream.h"
#include "server/ClusterLink.h"
#include "server/ServiceError.h"
#include "server/SessionHub.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

class TTestCluster;

class TTestLink final : public TClusterLink {
public:
    TTestLink(TTestCluster& cluster, std::string name)
        : cluster_(cluster), name_(std::move(name)) {}
    std::string Instance() const override { return name_; }
    void Attach(TClusterSink* sink) override { sink_ = sink; }
    bool Send(TClusterMessage message) override;
    int32_t NextCounter() override;
    TClusterSink* Sink() const { return sink_; }
    bool Down = false;  // Send refuses, as a link whose queue is full

private:
    TTestCluster& cluster_;
    const std::string name_;
    TClusterSink* sink_ = nullptr;
};

// Messages wait in one queue until Pump hands them to every instance but their origin, so
// a test sees what arrives late.
class TTestCluster {
public:
    TTestLink& Add(const std::string& name) {
        links_[name] = std::make_unique<TTestLink>(*this, name);
        return *links_[name];
    }
    TTestLink& Link(const std::string& name) { return *links_.at(name); }
    void Queue(std::string bytes) { queue_.push_back(std::move(bytes)); }
    int32_t NextCounter() { return ++counter_; }
    // Delivers what is queued, and what that causes, until nothing is left.
    void Pump() {
        while (!queue_.empty()) {
            const TClusterMessage m = DecodeClusterMessage(queue_.front());
            queue_.pop_front();
            for (auto& [name, link] : links_)
                if (name != m.Origin && link->Sink()) link->Sink()->Receive(m);
        }
    }
    size_t Queued() const { return queue_.size(); }

private:
    std::map<std::string, std::unique_ptr<TTestLink>> links_;
    std::deque<std::string> queue_;
    int32_t counter_ = 0;
};

bool TTestLink::Send(TClusterMessage message) {
    if (Down) return false;
    message.Origin = name_;
    cluster_.Queue(EncodeClusterMessage(message));
    return true;
}

int32_t TTestLink::NextCounter() {
    return cluster_.NextCounter();
}

// A session that keeps every push as its message list.
class TTestMember final : public THubMember {
public:
    bool Deliver(TPushFrame frame) override {
        if (Full) return false;
        TMemoryStream stream;
        stream.Write(frame->data() + packet_format::kFramePrefixSize,
                     static_cast<int64_t>(frame->size()) - packet_format::kFramePrefixSize);
        stream.Seek(0, SeekOrigin::Begin);
        auto list = std::make_unique<TmList>();
        EXPECT_TRUE(list->LoadFromStream(stream));
        Got.push_back(std::move(list));
        return true;
    }
    std::string Last() const {
        if (Got.empty()) return "(none)";
        TmList& l = *Got.back();
        return l.GetString("TYPE", "") + " " + l.GetString("COMMAND", "") + " " +
               l.GetVariant("DATA", Variant::Null()).AsString();
    }
    std::vector<std::unique_ptr<TmList>> Got;
    bool Full = false;
};

class ClusterHubTest : public ::testing::Test {
protected:
    ClusterHubTest() { Build({"a", "b", "c"}); }
    // Instances of these names under limits, none of the ones before.
    void Build(const std::vector<std::string>& names) {
        hubs.clear();
        members.clear();
        cluster = std::make_unique<TTestCluster>();
        for (const std::string& name : names) {
            TTestLink& link = cluster->Add(name);
            hubs[name] = std::make_unique<TSessionHub>(io.get_executor(), limits, &link);
        }
    }
    std::shared_ptr<TTestMember> Login(const std::string& instance, const std::string& user,
                                       bool anonymous = false) {
        auto member = std::make_shared<TTestMember>();
        hubs[instance]->Join(member, user, anonymous);
        members.push_back(member);
        cluster->Pump();
        return member;
    }
    // Asks from asker on instance; the answer lands in answers.
    void Ask(const std::string& instance, const std::shared_ptr<TTestMember>& asker,
             const std::string& user,
             std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        hubs[instance]->Ask(asker.get(), "alice", user, "PRICE", Variant("apples"), deadline,
                            [this](TRelayAnswer answer) { answers.push_back(answer); });
    }
    int32_t RelayIdOf(const TTestMember& member) { return member.Got.back()->GetInteger("ID", 0); }

    asio::io_context io;
    TPushLimits limits;
    std::unique_ptr<TTestCluster> cluster;
    std::map<std::string, std::unique_ptr<TSessionHub>> hubs;
    std::vector<std::shared_ptr<TTestMember>> members;
    std::vector<TRelayAnswer> answers;
};

TEST_F(ClusterHubTest, ABroadcastReachesEveryOtherSessionOnEveryInstanceOnce) {
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    auto carol = Login("c", "carol");
    auto dave = Login("a", "dave");
    auto guest = Login("c", "", true);

    const auto result = hubs["a"]->Broadcast(alice.get(), "alice", "CHAT", Variant("hello"));
    EXPECT_EQ(result.Receivers, 3);   // dave here, bob and carol there; never the guest
    EXPECT_EQ(dave->Got.size(), 1u);  // at once, before the cluster delivers
    EXPECT_TRUE(bob->Got.empty());
    cluster->Pump();
    for (const auto& m : {bob, carol, dave}) {
        ASSERT_EQ(m->Got.size(), 1u);
        EXPECT_EQ(m->Last(), "BROADCAST CHAT hello");
        EXPECT_EQ(m->Got[0]->GetString("SENDER", ""), "alice");
        EXPECT_EQ(m->Got[0]->GetInteger("COUNTER", 0), dave->Got[0]->GetInteger("COUNTER", -1));
    }
    EXPECT_TRUE(alice->Got.empty());
    EXPECT_TRUE(guest->Got.empty());

    // A second broadcast from another instance gets a larger COUNTER.
    hubs["c"]->Broadcast(carol.get(), "carol", "CHAT", Variant("again"));
    cluster->Pump();
    ASSERT_EQ(alice->Got.size(), 1u);
    EXPECT_GT(alice->Got[0]->GetInteger("COUNTER", 0), dave->Got[0]->GetInteger("COUNTER", 0));
}

TEST_F(ClusterHubTest, AnAddressedMessageReachesTheNamedUsersWhereverTheyAre) {
    auto alice = Login("a", "alice");
    auto bob1 = Login("b", "bob");
    auto bob2 = Login("c", "bob");
    auto carol = Login("c", "carol");

    const std::vector<std::string> users = {"bob", "bob", "nobody"};
    const auto result = hubs["a"]->Broadcast(alice.get(), "alice", "CHAT", Variant("psst"), &users);
    EXPECT_EQ(result.Receivers, 2);
    EXPECT_EQ(result.Missing, std::vector<std::string>{"nobody"});
    cluster->Pump();
    EXPECT_EQ(bob1->Got.size(), 1u);
    EXPECT_EQ(bob2->Got.size(), 1u);  // one copy per session, however often bob is named
    EXPECT_TRUE(carol->Got.empty());
}

TEST_F(ClusterHubTest, ServerMessagesReachEveryInstanceOrOneUser) {
    auto root = Login("a", "root");
    auto bob = Login("b", "bob");
    auto carol = Login("c", "carol");

    EXPECT_EQ(hubs["a"]->ServerMessage("NOTICE", Variant("noon")), 3);
    cluster->Pump();
    for (const auto& m : {root, bob, carol}) EXPECT_EQ(m->Last(), "SERVERMSG NOTICE noon");

    const std::string user = "carol";
    EXPECT_EQ(hubs["a"]->ServerMessage("KICK", Variant::Null(), &user), 1);
    cluster->Pump();
    EXPECT_EQ(carol->Got.size(), 2u);
    EXPECT_EQ(bob->Got.size(), 1u);
    const std::string nobody = "nobody";
    EXPECT_EQ(hubs["a"]->ServerMessage("KICK", Variant::Null(), &nobody), 0);
}

TEST_F(ClusterHubTest, AQuestionToAnotherInstanceIsAnsweredThroughIt) {
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    auto mallory = Login("b", "mallory");

    Ask("a", alice, "bob");
    cluster->Pump();
    ASSERT_EQ(bob->Got.size(), 1u);
    EXPECT_EQ(bob->Last(), "WAMSG PRICE apples");
    EXPECT_EQ(bob->Got[0]->GetString("SENDER", ""), "alice");
    const int32_t relayId = RelayIdOf(*bob);
    EXPECT_GT(relayId, 0);
    EXPECT_EQ(hubs["a"]->OpenQuestions(), 1u);
    EXPECT_EQ(hubs["b"]->OpenQuestions(), 1u);

    // Only the session asked may answer; mallory's answer is dropped.
    EXPECT_FALSE(hubs["b"]->Answer(mallory.get(), relayId, Variant("free")));
    EXPECT_TRUE(hubs["b"]->Answer(bob.get(), relayId, Variant("3")));
    EXPECT_TRUE(answers.empty());  // the answer travels back first
    cluster->Pump();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Code, 0);
    EXPECT_EQ(answers[0].Data.AsString(), "3");
    EXPECT_EQ(hubs["a"]->OpenQuestions(), 0u);
    EXPECT_EQ(hubs["b"]->OpenQuestions(), 0u);
}

TEST_F(ClusterHubTest, AQuestionGoesToTheLatestSessionOverAllInstances) {
    auto alice = Login("a", "alice");
    auto bobHere = Login("a", "bob");
    auto bobThere = Login("c", "bob");
    Ask("a", alice, "bob");
    cluster->Pump();
    EXPECT_TRUE(bobHere->Got.empty());
    ASSERT_EQ(bobThere->Got.size(), 1u);

    auto bobLatest = Login("a", "bob");
    Ask("a", alice, "bob");
    cluster->Pump();
    EXPECT_EQ(bobLatest->Got.size(), 1u);
    EXPECT_EQ(bobThere->Got.size(), 1u);
}

TEST_F(ClusterHubTest, AQuestionFailsWithItsCodeWhereverTheTargetIs) {
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    auto carol = Login("c", "carol");

    // Nobody of that name anywhere: 30 at once, nothing sent.
    Ask("a", alice, "nobody");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Code, seUserNotOnline);
    EXPECT_EQ(cluster->Queued(), 0u);

    // The session asked leaves before it answers: 31.
    Ask("a", alice, "bob");
    cluster->Pump();
    hubs["b"]->Leave(bob.get());
    cluster->Pump();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].Code, seTargetDisconnected);

    // The instance of the session asked stops (its lease ends): 31 at once.
    Ask("a", alice, "carol");
    cluster->Pump();
    EXPECT_EQ(answers.size(), 2u);
    hubs["a"]->InstanceGone("c");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].Code, seTargetDisconnected);
    // and carol is known nowhere any more: 30 at once.
    Ask("a", alice, "carol");
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[3].Code, seUserNotOnline);
    EXPECT_EQ(hubs["a"]->OpenQuestions(), 0u);

    // The user left between the presence seen and the question: 30 from afar.
    auto dave = Login("b", "dave");
    Ask("a", alice, "dave");
    hubs["b"]->Leave(dave.get());
    cluster->Pump();
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[4].Code, seUserNotOnline);

    // The deadline passes at the asker's instance: 32.
    auto erin = Login("b", "erin");
    Ask("a", alice, "erin", std::chrono::milliseconds(1));
    cluster->Pump();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[5].Code, seRelayTimeout);
    // The late answer finds nothing open; the asked instance freed its side too.
    hubs["b"]->Answer(erin.get(), RelayIdOf(*erin), Variant("late"));
    cluster->Pump();
    EXPECT_EQ(answers.size(), 6u);
    EXPECT_EQ(hubs["b"]->OpenQuestions(), 0u);
}

TEST_F(ClusterHubTest, AnInstanceCannotAnswerAQuestionPutToAnother) {
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    Ask("a", alice, "bob");
    cluster->Pump();

    // Instance c forges the answer to a's question, and then one to a question never asked.
    TClusterMessage forged;
    forged.Kind = TClusterKind::Answer;
    forged.Origin = "c";
    forged.Target = "a";
    forged.Question = 1;
    hubs["a"]->Receive(forged);
    forged.Question = 999;
    hubs["a"]->Receive(forged);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(hubs["a"]->OpenQuestions(), 1u);
    // An answer with a code that is no relay failure reads as a lost session.
    forged.Origin = "b";
    forged.Question = 1;
    forged.Code = seNotAdministrator;
    hubs["a"]->Receive(forged);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Code, seTargetDisconnected);
}

TEST_F(ClusterHubTest, QuestionsFromAfarCountAgainstTheServerBound) {
    limits.MaxQuestions = 2;
    Build({"a", "b2"});
    auto alice = Login("a", "alice");
    auto bob = Login("b2", "bob");
    for (int i = 0; i < 3; ++i) Ask("a", alice, "bob");
    cluster->Pump();
    EXPECT_EQ(bob->Got.size(), 2u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Code, seTooManyQuestions);
    EXPECT_EQ(hubs["b2"]->OpenQuestions(), 2u);
}

TEST_F(ClusterHubTest, PresenceFollowsLoginsSecondLoginsAndLeaves) {
    auto bob = Login("b", "bob");
    auto bob2 = Login("b", "bob");
    auto guest = Login("b", "", true);
    EXPECT_EQ(hubs["a"]->RemoteSessions(), 2u);
    hubs["b"]->Join(bob2, "carol");  // a second login as another user
    cluster->Pump();
    EXPECT_EQ(hubs["a"]->RemoteSessions(), 2u);
    hubs["b"]->Leave(bob.get());
    hubs["b"]->Leave(bob2.get());
    cluster->Pump();
    EXPECT_EQ(hubs["a"]->RemoteSessions(), 0u);
    EXPECT_TRUE(hubs["b"]->LocalPresence().empty());

    // A reconnected link forgets what it knew and is told again.
    auto dave = Login("c", "dave");
    hubs["a"]->ForgetPresence();
    EXPECT_EQ(hubs["a"]->RemoteSessions(), 0u);
    for (TClusterMessage m : hubs["c"]->LocalPresence()) {
        m.Origin = "c";
        hubs["a"]->Receive(m);
    }
    EXPECT_EQ(hubs["a"]->RemoteSessions(), 1u);
}

TEST_F(ClusterHubTest, OneInstanceCannotMakeAnotherHoldPresenceWithoutEnd) {
    TClusterMessage m;
    m.Kind = TClusterKind::Presence;
    m.Origin = "b";
    m.Sessions = 1;
    for (size_t i = 0; i < TSessionHub::kMaxRemoteUsersPerInstance + 100; ++i) {
        m.User = "u" + std::to_string(i);
        hubs["a"]->Receive(m);
    }
    EXPECT_EQ(hubs["a"]->RemoteSessions(), TSessionHub::kMaxRemoteUsersPerInstance);
    hubs["a"]->InstanceGone("b");
    EXPECT_EQ(hubs["a"]->RemoteSessions(), 0u);
}

TEST_F(ClusterHubTest, ALinkThatCannotQueueLeavesTheOtherInstancesOutOfTheCount) {
    auto alice = Login("a", "alice");
    auto bob = Login("b", "bob");
    auto dave = Login("a", "dave");
    cluster->Link("a").Down = true;
    EXPECT_EQ(hubs["a"]->Broadcast(alice.get(), "alice", "CHAT", Variant("x")).Receivers, 1);
    // A question that cannot be sent fails at once.
    Ask("a", alice, "bob");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Code, seTargetDisconnected);
}

TEST_F(ClusterHubTest, TheBudgetOfASenderCountsItsReceiversOnEveryInstance) {
    limits.BroadcastRate = 2000;
    Build({"a", "b"});
    auto alice = Login("a", "alice");
    for (int i = 0; i < 20; ++i) Login("b", "u" + std::to_string(i));
    // About 150 bytes to each of 20 remote receivers is over 2000 bytes at once.
    hubs["a"]->Broadcast(alice.get(), "alice", "CHAT", Variant(std::string(100, 'x')));
    EXPECT_THROW(hubs["a"]->Broadcast(alice.get(), "alice", "CHAT", Variant("y")), TServiceError);
}

}  // namespace
}  // namespace ns::test
