#pragma once
// The logged-in sessions of a server, as a room of members. A push (broadcast, question,
// server message) is saved once into a frame and handed to each member's Deliver, which
// queues it on that member's own strand: nothing here waits for a slow reader, and no
// member's strand is blocked while a question waits for its answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/Variant.h"
#include "server/AsioConfig.h"
#include "server/ClusterLink.h"
#include "system/Mutex.h"

namespace ns {

// A whole frame, length prefix included, shared by every receiver of one push.
using TPushFrame = std::shared_ptr<const std::vector<uint8_t>>;
// compressed: saved compressed (above the usual threshold), as the request that caused the
// push came, so that fan-out bytes follow the bytes sent.
TPushFrame MakePushFrame(TmList& list, bool compressed = false);

// One logged-in session as the hub sees it.
class THubMember {
public:
    virtual ~THubMember() = default;
    // Queues frame for sending. Safe from any thread; never blocks. False when the member
    // took no copy (its output is full while it still reads): it was not reached.
    virtual bool Deliver(TPushFrame frame) = 0;
};

// What one user may make the hub hold or send.
struct TPushLimits {
    int32_t MaxQuestionsPerUser = 100;  // open questions one user asks at once
    int32_t MaxQuestions = 10000;       // open questions of all users
    int32_t MaxAddressees = 256;        // users named in one message
    // Bytes per second a sender's broadcasts may cost their receivers (inflated size times
    // receivers), over all its links, with a burst of one second's worth; 0: unlimited.
    int64_t BroadcastRate = 4 << 20;
};

// How a question ended: answered (Code 0, Data the answer's DATA) or failed with a relay
// ERRCODE and its text.
struct TRelayAnswer {
    int32_t Code = 0;
    std::string Message;
    Variant Data;
};

// With a cluster link, pushes reach the sessions of every instance: the hub delivers to its
// own sessions at once and hands the link the rest; what other instances send comes back
// through TClusterSink. Every bound holds per instance.
class TSessionHub final : public TClusterSink {
public:
    // Deadlines of questions run on executor. cluster: null for a server on its own;
    // otherwise it must outlive the hub, which attaches itself.
    explicit TSessionHub(asio::any_io_executor executor, TPushLimits limits = {},
                         TClusterLink* cluster = nullptr);
    ~TSessionHub() override;
    TSessionHub(const TSessionHub&) = delete;
    TSessionHub& operator=(const TSessionHub&) = delete;

    // member is logged in as user (again, when it was already a member). An anonymous
    // member gets only the shutdown notice.
    void Join(const std::shared_ptr<THubMember>& member, const std::string& user,
              bool anonymous = false);
    // member left: the questions it was asked fail, the ones it asked are dropped.
    void Leave(const THubMember* member);
    size_t MemberCount() const;
    size_t OpenQuestions() const;

    struct TBroadcastResult {
        int32_t Receivers = 0;             // sessions reached
        std::vector<std::string> Missing;  // named users with no session
    };
    // A "BROADCAST" to every member but from, or, when users is given, to the sessions of
    // those users (from excepted; each session once however often its user is named).
    // Raises TServiceError for too many users named or a sender over its budget; nothing
    // is sent then.
    TBroadcastResult Broadcast(const THubMember* from, const std::string& sender,
                               const std::string& command, const Variant& data,
                               const std::vector<std::string>* users = nullptr,
                               bool compressed = false);
    // A "SERVERMSG" to every member, or to the sessions of user; the number reached.
    int32_t ServerMessage(const std::string& command, const Variant& data,
                          const std::string* user = nullptr);
    // The "SERVERMSG" "SHUTDOWN" to every member, anonymous ones too; the number reached.
    int32_t ShutdownNotice();
    // Sends user's latest session a "WAMSG" on behalf of from. done is called exactly once,
    // from any thread: with the answer, or when user has no session, sender asks too much,
    // the session leaves or deadline passes. Never called when from leaves first.
    void Ask(const THubMember* from, const std::string& sender, const std::string& user,
             const std::string& command, const Variant& data, std::chrono::milliseconds deadline,
             std::function<void(TRelayAnswer)> done);
    // A "WARMSG" from member: completes the question relayId when member was the one asked.
    bool Answer(const THubMember* member, int32_t relayId, const Variant& data);

    // TClusterSink.
    void Receive(const TClusterMessage& message) override;
    void InstanceGone(const std::string& instance) override;
    void ForgetPresence() override;
    std::vector<TClusterMessage> LocalPresence() override;
    // Sessions of other instances the hub knows of (for tests and metrics).
    size_t RemoteSessions() const;

    // Users one other instance may announce; more are ignored (and said so once).
    static constexpr size_t kMaxRemoteUsersPerInstance = 65536;

private:
    struct TEntry {
        std::weak_ptr<THubMember> Member;
        std::string User;
        int64_t Joined = 0;  // µs of the wall clock, unique here: a question goes to the latest
        bool Anonymous = false;
    };
    struct TQuestion {
        const THubMember* Target = nullptr;  // null: asked on TargetInstance
        std::string TargetInstance;
        const THubMember* Asker = nullptr;  // null: asked from another instance
        std::string AskerInstance;
        std::string AskerUser;
        std::string User;
        std::function<void(TRelayAnswer)> Done;
        std::shared_ptr<asio::steady_timer> Deadline;
    };
    // A user's sessions on one other instance.
    struct TRemotePresence {
        int32_t Sessions = 0;
        int64_t Latest = 0;  // when the latest joined, µs of the wall clock
    };
    // A user's sessions here, as announced.
    struct TLocalPresence {
        int32_t Sessions = 0;
        int64_t Latest = 0;
    };
    struct TBucket {
        double Tokens = 0;
        std::chrono::steady_clock::time_point Refilled;
    };
    // The sessions of user (of every user when null), but except; anonymous ones only with
    // withAnonymous.
    std::vector<std::shared_ptr<THubMember>> Receivers(const THubMember* except,
                                                       const std::string* user,
                                                       bool withAnonymous = false);
    int32_t DeliverAll(const std::vector<std::shared_ptr<THubMember>>& receivers,
                       const TPushFrame& frame);
    // Charges sender cost bytes; raises TServiceError when its budget has not that much.
    void Charge(const std::string& sender, int64_t cost);
    void Expire(int32_t relayId, std::chrono::milliseconds deadline);
    // Registers question (moved from) and gives its relay ID; 0 when a bound refuses it, with
    // refused filled in and question left as it was.
    int32_t OpenQuestion(TQuestion& question, TRelayAnswer& refused) NS_REQUIRES(lock_);
    // Counts member's user in or out of the presence announced to the cluster.
    void CountIn(const TEntry& entry, std::vector<TClusterMessage>& announce) NS_REQUIRES(lock_);
    void CountOut(const TEntry& entry, std::vector<TClusterMessage>& announce) NS_REQUIRES(lock_);
    int32_t RemoteSessionsOf(const std::string& user) const NS_REQUIRES(lock_);
    void Announce(std::vector<TClusterMessage>& announce);
    void ReceivePush(const TClusterMessage& message);
    void ReceiveAsk(const TClusterMessage& message);
    void ReceiveAnswer(const TClusterMessage& message);
    void ReceivePresence(const TClusterMessage& message);
    int64_t NextJoinStamp() NS_REQUIRES(lock_);
    // Takes question relayId out, when it is still open.
    bool TakeQuestion(int32_t relayId, TQuestion& question);
    // Removes the question at it, with its count against its asker.
    TQuestion TakeOut(std::unordered_map<int32_t, TQuestion>::iterator it) NS_REQUIRES(lock_);
    // Gives back what a large map of ended questions held, once none is open.
    void ReleaseQuestionMemory();

    asio::any_io_executor executor_;
    const TPushLimits limits_;
    TLocalClusterLink alone_;
    TClusterLink& cluster_;
    mutable Mutex lock_;  // a leaf: pushes are delivered and questions ended outside it
    std::unordered_map<const THubMember*, TEntry> members_ NS_GUARDED_BY(lock_);
    std::unordered_map<int32_t, TQuestion> questions_ NS_GUARDED_BY(lock_);
    std::unordered_map<std::string, int32_t> questionsByAsker_ NS_GUARDED_BY(lock_);
    size_t peakQuestions_ NS_GUARDED_BY(lock_) = 0;  // since the map was last emptied
    // Broadcast budgets of the users who sent lately.
    std::unordered_map<std::string, TBucket> budgets_ NS_GUARDED_BY(lock_);
    int64_t lastJoin_ NS_GUARDED_BY(lock_) = 0;
    int32_t nextRelayId_ NS_GUARDED_BY(lock_) = 0;
    std::unordered_map<std::string, TLocalPresence> localPresence_ NS_GUARDED_BY(lock_);
    // user -> instance -> sessions there.
    std::unordered_map<std::string, std::unordered_map<std::string, TRemotePresence>> remote_
        NS_GUARDED_BY(lock_);
    std::unordered_map<std::string, size_t> remoteUsersByInstance_ NS_GUARDED_BY(lock_);
    int64_t remoteSessions_ NS_GUARDED_BY(lock_) = 0;
    bool warnedRemoteUsers_ NS_GUARDED_BY(lock_) = false;
};

}  // namespace ns
