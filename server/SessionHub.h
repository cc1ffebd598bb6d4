#pragma once
// The logged-in sessions of a server, as a room of members. A push (broadcast, question,
// server message) is saved once into a frame and handed to each member's Deliver, which
// queues it on that member's own strand: nothing here waits for a slow reader, and no
// member's strand is blocked while a question waits for its answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/ThreadAnnotations.h"
#include "encoding/Variant.h"
#include "server/AsioConfig.h"

namespace ns {

// A whole frame, length prefix included, shared by every receiver of one push.
using TPushFrame = std::shared_ptr<const std::vector<uint8_t>>;
TPushFrame MakePushFrame(TmList& list);

// One logged-in session as the hub sees it.
class THubMember {
public:
    virtual ~THubMember() = default;
    // Queues frame for sending. Safe from any thread; never blocks.
    virtual void Deliver(TPushFrame frame) = 0;
};

// How a question ended: answered (Code 0, Data the answer's DATA) or failed with a relay
// ERRCODE and its text.
struct TRelayAnswer {
    int32_t Code = 0;
    std::string Message;
    Variant Data;
};

class TSessionHub {
public:
    // Deadlines of questions run on executor.
    explicit TSessionHub(asio::any_io_executor executor);
    ~TSessionHub();
    TSessionHub(const TSessionHub&) = delete;
    TSessionHub& operator=(const TSessionHub&) = delete;

    // member is logged in as user (again, when it was already a member).
    void Join(const std::shared_ptr<THubMember>& member, const std::string& user);
    // member left: the questions it was asked fail.
    void Leave(const THubMember* member);
    size_t MemberCount() const;

    struct TBroadcastResult {
        int32_t Receivers = 0;
        std::vector<std::string> Missing;  // named users with no session
    };
    // A "BROADCAST" to every member but from, or, when users is given, to the sessions of
    // those users (from excepted).
    TBroadcastResult Broadcast(const THubMember* from, const std::string& sender,
                               const std::string& command, const Variant& data,
                               const std::vector<std::string>* users = nullptr);
    // A "SERVERMSG" to every member, or to the sessions of user; the number reached.
    int32_t ServerMessage(const std::string& command, const Variant& data,
                          const std::string* user = nullptr);
    // Sends user's latest session a "WAMSG". done is called exactly once, from any thread:
    // with the answer, or when user has no session, the session leaves or deadline passes.
    void Ask(const std::string& sender, const std::string& user, const std::string& command,
             const Variant& data, std::chrono::milliseconds deadline,
             std::function<void(TRelayAnswer)> done);
    // A "WARMSG" from member: completes the question relayId when member was the one asked.
    bool Answer(const THubMember* member, int32_t relayId, const Variant& data);

private:
    struct TEntry {
        std::weak_ptr<THubMember> Member;
        std::string User;
        uint64_t Joined = 0;  // order of joining: a question goes to the latest session
    };
    struct TQuestion {
        const THubMember* Target = nullptr;
        std::string User;
        std::function<void(TRelayAnswer)> Done;
        std::shared_ptr<asio::steady_timer> Deadline;
    };
    std::vector<std::shared_ptr<THubMember>> Receivers(const THubMember* except,
                                                       const std::string* user);
    void Expire(int32_t relayId, std::chrono::milliseconds deadline);
    // Takes question relayId out, when it is still open.
    bool TakeQuestion(int32_t relayId, TQuestion& question);

    asio::any_io_executor executor_;
    mutable std::mutex lock_;  // a leaf: pushes are delivered and questions ended outside it
    std::unordered_map<const THubMember*, TEntry> members_ NS_GUARDED_BY(lock_);
    std::unordered_map<int32_t, TQuestion> questions_ NS_GUARDED_BY(lock_);
    uint64_t joins_ NS_GUARDED_BY(lock_) = 0;
    int32_t nextRelayId_ NS_GUARDED_BY(lock_) = 0;
    int32_t counter_ NS_GUARDED_BY(lock_) = 0;
};

}  // namespace ns
