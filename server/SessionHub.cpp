/*
 * Tracks the sessions joined to this server and relays messages among them: broadcasts, server
 * messages, and questions that one session puts to another and that stay open until answered. A
 * question sits in questions_ under a relay id, and whichever path takes it out (answer, deadline,
 * failed delivery, leaving session, lost instance) settles how it ends, so its Done runs at most
 * once. Sessions on other instances are known through presence messages, and pushes, questions and
 * answers cross to them over the cluster link. lock_ guards the shared tables; frames, cluster
 * messages and Done callbacks go out after it is released.
 */
#include "server/SessionHub.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "server/ServiceError.h"
#include "wire/PacketTypes.h"

namespace ns {

namespace {

// The relay time as UTC text to the microsecond, e.g. "2026-12-14T01:25:21.123456Z".
std::string RelayTime() {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps the part below one second: a count of 1700000000123456 microseconds
    // gives 123456. The format pads it to six digits, so 42 prints as .000042.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros));
    return text;
}

// A questions map that held this many is handed back to the system once it empties.
constexpr size_t kLargeQuestionMap = 1024;

// Only a count of exactly 1 stays singular: "1 answer", but "0 answers" and "2 answers".
std::string Plural(int64_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

// The payload is saved to memory first because its size has to be known for the prefix. The result
// is shared, so one encoded frame serves every receiver of a push.
TPushFrame MakePushFrame(TmList& list, bool compressed) {
    TMemoryStream saved;
    list.Compress = compressed;
    list.SaveToStream(saved);
    auto frame = std::make_shared<std::vector<uint8_t>>(packet_format::kFramePrefixSize +
                                                        static_cast<size_t>(saved.GetSize()));
    EncodeFramePrefix(frame->data(), static_cast<int32_t>(saved.GetSize()));
    std::copy(saved.Memory(), saved.Memory() + saved.GetSize(),
              frame->data() + packet_format::kFramePrefixSize);
    return frame;
}

// Without a cluster link the hub binds to its own alone_, so the other methods can use cluster_
// with no null checks.
TSessionHub::TSessionHub(asio::any_io_executor executor, TPushLimits limits, TClusterLink* cluster)
    : executor_(std::move(executor)), limits_(limits), cluster_(cluster ? *cluster : alone_) {
    cluster_.Attach(this);
}

// A cancelled wait completes with an error, on which the handler set in Expire returns before it
// touches the hub. Questions still open here end without their Done being called.
TSessionHub::~TSessionHub() {
    cluster_.Attach(nullptr);
    MutexLock guard(lock_);
    for (auto& [id, question] : questions_)
        if (question.Deadline) question.Deadline->cancel();
}

// Stamps rise strictly even when the clock stands still or steps back: with lastJoin_ at 1000 and
// the clock at 990 the next stamp is 1001. The caller holds lock_. ReceivePresence also raises
// lastJoin_, which keeps later local joins ahead of remote ones already seen.
int64_t TSessionHub::NextJoinStamp() {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    lastJoin_ = std::max(now, lastJoin_ + 1);
    return lastJoin_;
}

// Runs under lock_, so it only queues the presence message; Announce sends it after the lock is
// released. The message carries the user's full session count on this instance, not a change, so a
// receiver replaces what it had. Anonymous sessions are not announced.
void TSessionHub::CountIn(const TEntry& entry, std::vector<TClusterMessage>& announce) {
    if (entry.Anonymous || cluster_.Alone()) return;
    TLocalPresence& presence = localPresence_[entry.User];
    ++presence.Sessions;
    presence.Latest = std::max(presence.Latest, entry.Joined);
    TClusterMessage m;
    m.Kind = TClusterKind::Presence;
    m.User = entry.User;
    m.Sessions = presence.Sessions;
    m.Stamp = presence.Latest;
    announce.push_back(std::move(m));
}

// Expects the entry to be out of members_ already, since the scan below would otherwise count the
// leaving session as one of those left. Takes the entry by reference, so callers pass a copy made
// before the erase.
void TSessionHub::CountOut(const TEntry& entry, std::vector<TClusterMessage>& announce) {
    if (entry.Anonymous || cluster_.Alone()) return;
    const auto it = localPresence_.find(entry.User);
    if (it == localPresence_.end()) return;
    TClusterMessage m;
    m.Kind = TClusterKind::Presence;
    m.User = entry.User;
    // With the last session gone the message leaves Sessions and Stamp unset, and ReceivePresence
    // drops the user for this instance on a count of zero or less.
    if (--it->second.Sessions <= 0) {
        localPresence_.erase(it);
    } else {
        // The latest of the sessions left.
        int64_t latest = 0;
        for (const auto& [raw, other] : members_)
            if (!other.Anonymous && other.User == entry.User)
                latest = std::max(latest, other.Joined);
        // If sessions stamped 100 and 250 were open and the second leaves, Latest falls back to
        // 100. Ask compares this stamp across instances to choose the session it asks.
        it->second.Latest = latest;
        m.Sessions = it->second.Sessions;
        m.Stamp = latest;
    }
    announce.push_back(std::move(m));
}

// Must be called without lock_, as it goes out through the cluster link. The messages are moved
// from, so the vector is spent afterwards.
void TSessionHub::Announce(std::vector<TClusterMessage>& announce) {
    for (TClusterMessage& m : announce) cluster_.Send(std::move(m));
}

// Joining again replaces the member's earlier entry: the old one is counted out under its old user
// and the new one gets a fresh stamp. Both changes happen in one hold of the lock, so the member
// is never seen missing in between.
void TSessionHub::Join(const std::shared_ptr<THubMember>& member, const std::string& user,
                       bool anonymous) {
    std::vector<TClusterMessage> announce;
    {
        MutexLock guard(lock_);
        const auto old = members_.find(member.get());
        if (old != members_.end()) {
            // Copied because the erase destroys the entry that CountOut still needs.
            const TEntry previous = old->second;
            members_.erase(old);
            CountOut(previous, announce);
        }
        TEntry& entry = members_[member.get()] = TEntry{member, user, NextJoinStamp(), anonymous};
        CountIn(entry, announce);
    }
    Announce(announce);
}

// Ends every question the member takes part in. One it was asked fails with seTargetDisconnected;
// one it asked itself is dropped without calling Done. A member that was both target and asker
// falls under the first case. Calling it for a member that never joined, or twice, does no harm to
// the counts.
void TSessionHub::Leave(const THubMember* member) {
    std::vector<TQuestion> orphans;
    std::vector<std::shared_ptr<asio::steady_timer>> dropped;
    std::vector<TClusterMessage> announce;
    {
        MutexLock guard(lock_);
        const auto gone = members_.find(member);
        if (gone != members_.end()) {
            const TEntry entry = gone->second;
            members_.erase(gone);
            CountOut(entry, announce);
        }
        for (auto it = questions_.begin(); it != questions_.end();) {
            // The successor is fetched first because TakeOut erases the current element; erasing
            // from an unordered_map leaves iterators to other elements valid.
            auto next = std::next(it);
            // The test for a null member matters: Target is null for questions asked of another
            // instance and Asker is null for questions that came from one, so a null argument
            // would match those.
            if (it->second.Target == member && member) {
                orphans.push_back(TakeOut(it));
            } else if (it->second.Asker == member && member) {
                // Nobody waits for the answer any more: the question ends unanswered.
                dropped.push_back(TakeOut(it).Deadline);
            }
            it = next;
        }
    }
    Announce(announce);
    for (auto& timer : dropped)
        if (timer) timer->cancel();
    // Done runs only now, outside the lock. For a question that came from another instance it
    // sends the failure back over the link.
    for (TQuestion& question : orphans) {
        if (question.Deadline) question.Deadline->cancel();
        question.Done({seTargetDisconnected,
                       "User " + question.User + " disconnected before answering", Variant()});
    }
    ReleaseQuestionMemory();
}

size_t TSessionHub::MemberCount() const {
    MutexLock guard(lock_);
    return members_.size();
}

size_t TSessionHub::OpenQuestions() const {
    MutexLock guard(lock_);
    return questions_.size();
}

size_t TSessionHub::RemoteSessions() const {
    MutexLock guard(lock_);
    return static_cast<size_t>(remoteSessions_);
}

// The caller holds lock_. Adds up the sessions over all instances that report the user: 2 on one
// and 1 on another give 3.
int32_t TSessionHub::RemoteSessionsOf(const std::string& user) const {
    const auto it = remote_.find(user);
    if (it == remote_.end()) return 0;
    int32_t sessions = 0;
    for (const auto& [instance, presence] : it->second) sessions += presence.Sessions;
    return sessions;
}

// Collects strong references under the lock so that delivery can happen after it is released
// without a member being destroyed meanwhile. A null user means everybody; members that have
// already expired are skipped.
std::vector<std::shared_ptr<THubMember>> TSessionHub::Receivers(const THubMember* except,
                                                                const std::string* user,
                                                                bool withAnonymous) {
    std::vector<std::shared_ptr<THubMember>> found;
    MutexLock guard(lock_);
    found.reserve(user ? 4 : members_.size());
    for (const auto& [raw, entry] : members_) {
        if (raw == except || (user && entry.User != *user)) continue;
        if (entry.Anonymous && !withAnonymous) continue;
        if (auto member = entry.Member.lock()) found.push_back(std::move(member));
    }
    return found;
}

// Counts only the members whose Deliver accepted the frame. All of them are handed the same shared
// buffer, so it must not be changed once it is sent.
int32_t TSessionHub::DeliverAll(const std::vector<std::shared_ptr<THubMember>>& receivers,
                                const TPushFrame& frame) {
    int32_t reached = 0;
    for (const auto& receiver : receivers)
        if (receiver->Deliver(frame)) ++reached;
    return reached;
}

// A token bucket for each sender that refills at BroadcastRate bytes per second and holds one
// second's worth. A rate of zero or less turns the limit off. Takes lock_ itself and throws when
// the budget is too low, so it must run before anything is sent.
void TSessionHub::Charge(const std::string& sender, int64_t cost) {
    const int64_t rate = limits_.BroadcastRate;
    if (rate <= 0 || cost <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto burst = static_cast<double>(rate);
    MutexLock guard(lock_);
    // A sender not in the table starts with a full bucket, which is what makes it harmless to
    // forget full ones further down.
    auto [it, added] = budgets_.try_emplace(sender, TBucket{burst, now});
    TBucket& bucket = it->second;
    const std::chrono::duration<double> elapsed = now - bucket.Refilled;
    // The refill is capped at one burst, so a long silence saves up no more than one second of
    // sending. It is stored even if the message is then refused.
    bucket.Tokens = std::min(burst, bucket.Tokens + elapsed.count() * burst);
    bucket.Refilled = now;
    // A message dearer than the whole burst still goes from a full budget, which it then
    // leaves in debt; otherwise the budget must hold its cost.
    if (bucket.Tokens < static_cast<double>(cost) && bucket.Tokens < burst)
        throw TServiceError(seOverBroadcastBudget,
                            "Over the broadcast budget of " + std::to_string(rate) +
                                " bytes per second: this message costs its receivers " +
                                std::to_string(cost) + " bytes");
    // The balance may go negative. At a rate of 1000, a message costing 5000 passes from a full
    // bucket and leaves -4000; a message costing 100 then has to wait about 4.1 seconds.
    bucket.Tokens -= static_cast<double>(cost);
    // Budgets refilled to the full are the same as none: forgotten, so the table follows
    // the users who sent lately.
    if (budgets_.size() > 2 * members_.size() + 64) {
        // The sweep waits until the table outgrows the membership, so most calls skip it: with 10
        // members it starts above 84 budgets. The bucket just charged is below full and so stays.
        for (auto b = budgets_.begin(); b != budgets_.end();) {
            const std::chrono::duration<double> idle = now - b->second.Refilled;
            if (b->second.Tokens + idle.count() * burst >= burst)
                b = budgets_.erase(b);
            else
                ++b;
        }
    }
}

namespace {

// The list's bytes without a frame prefix, the form in which bodies travel between instances.
std::string SavedList(TmList& list, bool compressed = false) {
    TMemoryStream saved;
    list.Compress = compressed;
    list.SaveToStream(saved);
    return std::string(reinterpret_cast<const char*>(saved.Memory()),
                       static_cast<size_t>(saved.GetSize()));
}

// The reverse of BodyOf: puts a new prefix, made from the size, before a payload received from
// another instance.
TPushFrame FrameOfSaved(const std::string& saved) {
    auto frame =
        std::make_shared<std::vector<uint8_t>>(packet_format::kFramePrefixSize + saved.size());
    EncodeFramePrefix(frame->data(), static_cast<int32_t>(saved.size()));
    std::copy(saved.begin(), saved.end(), frame->data() + packet_format::kFramePrefixSize);
    return frame;
}

// A frame's payload, as other instances receive it.
std::string BodyOf(const std::vector<uint8_t>& frame) {
    return std::string(
        reinterpret_cast<const char*>(frame.data()) + packet_format::kFramePrefixSize,
        frame.size() - packet_format::kFramePrefixSize);
}

// Tells the caller by its result whether the bytes held a list; exceptions from the parser end
// here as false. The stream has to be rewound because writing leaves its position at the end.
bool LoadSaved(const std::string& saved, TmList& list) {
    TMemoryStream stream;
    stream.Write(saved.data(), static_cast<int64_t>(saved.size()));
    stream.Seek(0, SeekOrigin::Begin);
    try {
        return list.LoadFromStream(stream);
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

// Without users it goes to everyone but the sending session, otherwise to the sessions of the
// named users. Throws before anything is sent if too many users are named or the sender's budget
// is spent. Receivers in the result is local deliveries plus the remote sessions known here.
TSessionHub::TBroadcastResult TSessionHub::Broadcast(
    const THubMember* from, const std::string& sender, const std::string& command,
    const Variant& data, const std::vector<std::string>* users, bool compressed) {
    std::vector<std::shared_ptr<THubMember>> receivers;
    TBroadcastResult result;
    int64_t remote = 0;
    if (!users) {
        receivers = Receivers(from, nullptr);
        MutexLock guard(lock_);
        remote = remoteSessions_;
    } else {
        // The limit applies to the list as given, duplicates included.
        if (users->size() > static_cast<size_t>(limits_.MaxAddressees))
            throw TServiceError(seTooManyAddressees,
                                "Too many users named: " + std::to_string(users->size()) +
                                    ", at most " + std::to_string(limits_.MaxAddressees));
        // Each session once, however often its user is named.
        const std::unordered_set<std::string> named(users->begin(), users->end());
        std::unordered_set<std::string> present;
        {
            MutexLock guard(lock_);
            for (const auto& [raw, entry] : members_) {
                if (entry.Anonymous || !named.count(entry.User)) continue;
                // Marked as present before the sending session is skipped, so a sender who names
                // itself is not reported as missing even when that is its only session.
                present.insert(entry.User);
                if (raw == from) continue;
                if (auto member = entry.Member.lock()) receivers.push_back(std::move(member));
            }
            for (const std::string& user : named)
                if (const int32_t sessions = RemoteSessionsOf(user); sessions > 0) {
                    remote += sessions;
                    present.insert(user);
                }
        }
        // Missing keeps the caller's order and names each user once: for a, b, b, c with only a
        // online it holds b, c.
        std::unordered_set<std::string> reported;
        for (const std::string& user : *users)
            if (!present.count(user) && reported.insert(user).second)
                result.Missing.push_back(user);
    }
    TmList list;
    list.SetString("TYPE", "BROADCAST");
    list.SetInteger("ID", 0);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    list.SetString("SENDER", sender);
    list.SetInteger("COUNTER", 0);
    list.SetVariant("DATAEX", Variant(RelayTime()));
    // What the message costs is what its receivers hold and read once it is inflated.
    const int64_t reach = static_cast<int64_t>(receivers.size()) + remote;
    if (limits_.BroadcastRate > 0 && reach > 0)
        Charge(sender, static_cast<int64_t>(MakePushFrame(list)->size()) * reach);
    // The cost was measured on an uncompressed frame with COUNTER 0: 2000 bytes to 3 local and 2
    // remote sessions charge 10000. The real counter is drawn only after that, so a broadcast
    // refused by the budget uses up no number, and the list is encoded a second time to carry it.
    list.SetInteger("COUNTER", cluster_.NextCounter());
    const TPushFrame frame = MakePushFrame(list, compressed);
    result.Receivers = DeliverAll(receivers, frame);
    if (remote > 0) {
        TClusterMessage m;
        m.Kind = TClusterKind::Broadcast;
        if (users) {
            // Set apart from the list of users so that the receiving side can tell a message for
            // named users from one for everybody.
            m.Addressed = true;
            std::unordered_set<std::string> once;
            for (const std::string& user : *users)
                if (once.insert(user).second) m.Users.push_back(user);
        }
        m.Body = BodyOf(*frame);
        // Counted as reached when the link took it: on other instances the sessions
        // skipped as slow readers are not known here.
        if (cluster_.Send(std::move(m))) result.Receivers += static_cast<int32_t>(remote);
    }
    return result;
}

// Like Broadcast, but with no sender to exclude or charge and no counter. A null user addresses
// everybody, here and on other instances.
int32_t TSessionHub::ServerMessage(const std::string& command, const Variant& data,
                                   const std::string* user) {
    const auto receivers = Receivers(nullptr, user);
    int64_t remote = 0;
    {
        MutexLock guard(lock_);
        remote = user ? RemoteSessionsOf(*user) : remoteSessions_;
    }
    TmList list;
    list.SetString("TYPE", "SERVERMSG");
    list.SetInteger("ID", 0);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    const TPushFrame frame = MakePushFrame(list);
    int32_t reached = DeliverAll(receivers, frame);
    if (remote > 0) {
        TClusterMessage m;
        m.Kind = TClusterKind::ServerMessage;
        if (user) {
            m.Addressed = true;
            m.Users.push_back(*user);
        }
        m.Body = BodyOf(*frame);
        if (cluster_.Send(std::move(m))) reached += static_cast<int32_t>(remote);
    }
    return reached;
}

// Reaches anonymous sessions too and stays on this instance: nothing is sent over the cluster
// link.
int32_t TSessionHub::ShutdownNotice() {
    const auto receivers = Receivers(nullptr, nullptr, true);
    TmList list;
    list.SetString("TYPE", "SERVERMSG");
    list.SetInteger("ID", 0);
    list.SetString("COMMAND", "SHUTDOWN");
    list.SetVariant("DATA", Variant::Null());
    return DeliverAll(receivers, MakePushFrame(list));
}

// The caller holds lock_. Returns the new relay id, or 0 with the reason in refused. The question
// is moved from only on success, so after a refusal the caller can still take its Done back.
int32_t TSessionHub::OpenQuestion(TQuestion& question, TRelayAnswer& refused) {
    const auto asked = questionsByAsker_.find(question.AskerUser);
    if (questions_.size() >= static_cast<size_t>(limits_.MaxQuestions)) {
        refused = {seTooManyQuestions,
                   "Too many open questions on the server: " +
                       Plural(limits_.MaxQuestions, "question") + " wait for answers",
                   Variant()};
        return 0;
    }
    // Questions from another instance count against that instance's asker there.
    if (question.AskerInstance.empty() && asked != questionsByAsker_.end() &&
        asked->second >= limits_.MaxQuestionsPerUser) {
        refused = {seTooManyQuestions,
                   "Too many open questions: " + question.AskerUser + " waits for " +
                       Plural(asked->second, "answer") + " already",
                   Variant()};
        return 0;
    }
    int32_t relayId = 0;
    // Ids run from 1 to INT32_MAX and then start again at 1, which keeps 0 free to mean refused.
    // Ids still held by open questions are passed over.
    do {
        relayId = ++nextRelayId_;
        if (nextRelayId_ == INT32_MAX) nextRelayId_ = 0;
    } while (questions_.count(relayId));
    question.Deadline = std::make_shared<asio::steady_timer>(asio::make_strand(executor_));
    // Has to come before the move in the next step, which empties AskerUser. TakeOut undoes this
    // count under the same condition.
    if (question.AskerInstance.empty()) ++questionsByAsker_[question.AskerUser];
    questions_[relayId] = std::move(question);
    // The high mark tells ReleaseQuestionMemory later whether the map ever grew large enough to be
    // worth handing back.
    peakQuestions_ = std::max(peakQuestions_, questions_.size());
    return relayId;
}

// Puts the question to one session only, the user's latest, and reports the outcome through done.
// It may run done before returning, when the user is offline, a limit is reached or the message
// cannot be delivered. Must be called without lock_.
void TSessionHub::Ask(const THubMember* from, const std::string& sender, const std::string& user,
                      const std::string& command, const Variant& data,
                      std::chrono::milliseconds deadline, std::function<void(TRelayAnswer)> done) {
    std::shared_ptr<THubMember> target;
    std::string targetInstance;
    int32_t relayId = 0;
    TRelayAnswer refused;
    {
        MutexLock guard(lock_);
        // The latest session of user, here or on another instance.
        int64_t latest = 0;
        for (const auto& [raw, entry] : members_) {
            if (entry.User != user || entry.Anonymous || entry.Joined < latest) continue;
            if (auto member = entry.Member.lock()) {
                target = std::move(member);
                latest = entry.Joined;
            }
        }
        // A remote session wins only with a strictly later stamp, so a tie goes to the local one.
        // Afterwards at most one of target and targetInstance is set, and the rest of the method
        // branches on that.
        if (const auto it = remote_.find(user); it != remote_.end())
            for (const auto& [instance, presence] : it->second)
                if (presence.Sessions > 0 && presence.Latest > latest) {
                    latest = presence.Latest;
                    targetInstance = instance;
                }
        if (!targetInstance.empty()) target.reset();
        if (!target && targetInstance.empty()) {
            refused = {seUserNotOnline, "User not logged in: " + user, Variant()};
        } else {
            TQuestion question;
            question.Target = target.get();
            question.TargetInstance = targetInstance;
            question.Asker = from;
            question.AskerUser = sender;
            question.User = user;
            question.Done = std::move(done);
            relayId = OpenQuestion(question, refused);
            // OpenQuestion refused and left the question whole, so the callback is taken back to
            // report the refusal outside the lock.
            if (relayId == 0) done = std::move(question.Done);
        }
    }
    if (relayId == 0) {
        done(std::move(refused));
        return;
    }
    // The question is in the table before its message goes out, so an answer that comes back at
    // once finds it.
    Expire(relayId, deadline);
    TmList list;
    list.SetString("TYPE", "WAMSG");
    // A remote target gets 0 here because the id its session must answer with belongs to the other
    // instance, which fills it in. If this side's id is 17 and the other opens 5, the session sees
    // 5 and the reply comes back with Question 17.
    list.SetInteger("ID", target ? relayId : 0);
    list.SetString("SENDER", sender);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    bool sent = false;
    if (target) {
        sent = target->Deliver(MakePushFrame(list));
    } else {
        TClusterMessage m;
        m.Kind = TClusterKind::Ask;
        m.Target = targetInstance;
        m.Question = static_cast<uint64_t>(relayId);
        // Capped to fit the 32-bit field; the largest value is about 49.7 days.
        m.DeadlineMs = static_cast<uint32_t>(std::min<int64_t>(deadline.count(), UINT32_MAX));
        m.User = user;
        m.Body = SavedList(list);
        sent = cluster_.Send(std::move(m));
    }
    if (sent) return;
    TQuestion question;
    // Failure means another path, such as the deadline or Leave, took the question first and has
    // dealt with it, so Done must not be called here.
    if (!TakeQuestion(relayId, question)) return;
    question.Deadline->cancel();
    question.Done(
        {seTargetDisconnected, "User " + user + " is not reading its messages", Variant()});
    ReleaseQuestionMemory();
}

// Arms the timer of an open question. If the question is already gone it does nothing, so a late
// call is harmless.
void TSessionHub::Expire(int32_t relayId, std::chrono::milliseconds deadline) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        MutexLock guard(lock_);
        const auto it = questions_.find(relayId);
        if (it == questions_.end()) return;
        timer = it->second.Deadline;
    }
    timer->expires_after(deadline);
    // The handler holds the timer itself, which keeps it alive after the question has left the
    // table. It looks the question up again by id, because it may have been answered while the
    // expiry was on its way.
    timer->async_wait([this, relayId, deadline, timer](const asio::error_code& error) {
        TQuestion question;
        if (error || !TakeQuestion(relayId, question)) return;
        question.Done({seRelayTimeout,
                       "No answer from " + question.User + " within " +
                           std::to_string(deadline.count() / 1000) + " s",
                       Variant()});
        ReleaseQuestionMemory();
    });
}

// The caller holds lock_, and the iterator is invalid afterwards. Removing a question only through
// here keeps questionsByAsker_ in step; a user's count is erased at zero, so the table lists only
// users with open questions.
TSessionHub::TQuestion TSessionHub::TakeOut(std::unordered_map<int32_t, TQuestion>::iterator it) {
    if (it->second.AskerInstance.empty()) {
        const auto asked = questionsByAsker_.find(it->second.AskerUser);
        if (asked != questionsByAsker_.end() && --asked->second <= 0)
            questionsByAsker_.erase(asked);
    }
    TQuestion question = std::move(it->second);
    questions_.erase(it);
    return question;
}

// Takes lock_ itself, so it must be called without it. It acts only when no question is open and
// the map once held 1024 or more; the mark is then reset, so the next trim needs another such
// peak.
void TSessionHub::ReleaseQuestionMemory() {
    {
        MutexLock guard(lock_);
        if (!questions_.empty() || peakQuestions_ < kLargeQuestionMap) return;
        // An emptied unordered_map keeps its buckets: swapped for a new one they go.
        std::unordered_map<int32_t, TQuestion>().swap(questions_);
        std::unordered_map<std::string, int32_t>().swap(questionsByAsker_);
        peakQuestions_ = 0;
    }
    // glibc keeps freed heap for reuse; the questions' is handed back to the system.
    malloc_trim(0);
}

// Finding and removing happen under one lock, so of several callers racing for the same id exactly
// one gets true.
bool TSessionHub::TakeQuestion(int32_t relayId, TQuestion& question) {
    MutexLock guard(lock_);
    const auto it = questions_.find(relayId);
    if (it == questions_.end()) return false;
    question = TakeOut(it);
    return true;
}

// Returns false for an id that is unknown, already answered or expired, and for a session other
// than the one asked; in the last case the question stays open for the right one.
bool TSessionHub::Answer(const THubMember* member, int32_t relayId, const Variant& data) {
    TQuestion question;
    {
        MutexLock guard(lock_);
        const auto it = questions_.find(relayId);
        // Only the session that was asked may answer.
        if (it == questions_.end() || it->second.Target != member) return false;
        question = TakeOut(it);
    }
    question.Deadline->cancel();
    question.Done({0, std::string(), data});
    ReleaseQuestionMemory();
    return true;
}

// Drops messages without an origin, this instance's own, and those addressed to another instance.
// The handlers below therefore rely on Origin being set and foreign. An empty Target means the
// message is for all instances.
void TSessionHub::Receive(const TClusterMessage& message) {
    const std::string self = cluster_.Instance();
    if (message.Origin.empty() || message.Origin == self) return;
    if (!message.Target.empty() && message.Target != self) return;
    switch (message.Kind) {
        case TClusterKind::Broadcast:
        case TClusterKind::ServerMessage:
            ReceivePush(message);
            break;
        case TClusterKind::Ask:
            ReceiveAsk(message);
            break;
        case TClusterKind::Answer:
            ReceiveAnswer(message);
            break;
        case TClusterKind::Presence:
            ReceivePresence(message);
            break;
    }
}

void TSessionHub::ReceivePush(const TClusterMessage& message) {
    // The sender's instance checked its sender and charged its budget; here only the
    // receivers' own bounds (slow readers) apply.
    std::vector<std::shared_ptr<THubMember>> receivers;
    {
        const std::unordered_set<std::string> named(message.Users.begin(), message.Users.end());
        MutexLock guard(lock_);
        receivers.reserve(message.Addressed ? named.size() : members_.size());
        for (const auto& [raw, entry] : members_) {
            if (entry.Anonymous || (message.Addressed && !named.count(entry.User))) continue;
            if (auto member = entry.Member.lock()) receivers.push_back(std::move(member));
        }
    }
    // The body is passed on as it came, compressed or not, without being parsed, and one frame is
    // built for all receivers.
    if (!receivers.empty()) DeliverAll(receivers, FrameOfSaved(message.Body));
}

// The far half of Ask: finds the user's latest session here, opens a second question with an id of
// this instance and forwards the message. However that question ends, its Done turns the result
// into an Answer carrying the asker's own number.
void TSessionHub::ReceiveAsk(const TClusterMessage& message) {
    TClusterMessage reply;
    reply.Kind = TClusterKind::Answer;
    reply.Target = message.Origin;
    reply.Question = message.Question;
    TmList list;
    if (!LoadSaved(message.Body, list)) return;  // not from a hub of ours: nothing to answer
    std::shared_ptr<THubMember> target;
    int32_t relayId = 0;
    TRelayAnswer refused;
    {
        MutexLock guard(lock_);
        int64_t latest = 0;
        for (const auto& [raw, entry] : members_) {
            if (entry.User != message.User || entry.Anonymous || entry.Joined < latest) continue;
            if (auto member = entry.Member.lock()) {
                target = std::move(member);
                latest = entry.Joined;
            }
        }
        if (!target) {
            refused = {seUserNotOnline, "User not logged in: " + message.User, Variant()};
        } else {
            TQuestion question;
            question.Target = target.get();
            // Set for questions from afar, it keeps OpenQuestion and TakeOut from counting them
            // under a local user of the same name, and lets InstanceGone find them.
            question.AskerInstance = message.Origin;
            question.AskerUser = list.GetString("SENDER", "");
            question.User = message.User;
            // The answer, or how the question ended here, goes back to the asker's instance.
            question.Done = [this, reply](TRelayAnswer answer) mutable {
                reply.Code = answer.Code;
                TmList body;
                if (answer.Code == 0)
                    body.SetVariant("DATA", answer.Data);
                else
                    body.SetString("MSG", answer.Message);
                reply.Body = SavedList(body);
                cluster_.Send(std::move(reply));
            };
            relayId = OpenQuestion(question, refused);
        }
    }
    if (relayId == 0) {
        TmList body;
        body.SetString("MSG", refused.Message);
        reply.Code = refused.Code;
        reply.Body = SavedList(body);
        cluster_.Send(std::move(reply));
        return;
    }
    // The asker's instance keeps the deadline; this one only frees the question a little
    // after it, should the answer never come.
    Expire(relayId, std::chrono::milliseconds(message.DeadlineMs) + std::chrono::seconds(1));
    // Replaces the 0 the asker's instance put there; the session has to answer with this id.
    list.SetInteger("ID", relayId);
    if (target->Deliver(MakePushFrame(list))) return;
    TQuestion question;
    if (!TakeQuestion(relayId, question)) return;
    question.Deadline->cancel();
    question.Done(
        {seTargetDisconnected, "User " + message.User + " is not reading its messages", Variant()});
    ReleaseQuestionMemory();
}

void TSessionHub::ReceiveAnswer(const TClusterMessage& message) {
    // Checked before narrowing to 32 bits, where a number such as 4294967301 would turn into 5 and
    // could hit someone else's question.
    if (message.Question == 0 || message.Question > static_cast<uint64_t>(INT32_MAX)) return;
    const auto relayId = static_cast<int32_t>(message.Question);
    TQuestion question;
    {
        MutexLock guard(lock_);
        const auto it = questions_.find(relayId);
        // Only the instance that was asked may answer.
        if (it == questions_.end() || it->second.Target ||
            it->second.TargetInstance != message.Origin)
            return;
        question = TakeOut(it);
    }
    question.Deadline->cancel();
    TmList body;
    const bool loaded = LoadSaved(message.Body, body);
    // A successful answer whose body cannot be read still ends the question, with null data,
    // rather than leaving the asker to wait for the deadline.
    if (message.Code == 0) {
        question.Done({0, std::string(),
                       loaded ? body.GetVariant("DATA", Variant::Null()) : Variant::Null()});
    } else {
        // Only the relay failures pass; anything else from afar reads as a lost session.
        const bool known = message.Code == seUserNotOnline ||
                           message.Code == seTargetDisconnected || message.Code == seRelayTimeout ||
                           message.Code == seTooManyQuestions;
        question.Done({known ? message.Code : static_cast<int32_t>(seTargetDisconnected),
                       loaded ? body.GetString("MSG", "") : std::string(), Variant()});
    }
    ReleaseQuestionMemory();
}

// Replaces what one instance last reported for a user. remote_, remoteUsersByInstance_ and
// remoteSessions_ must change together: going from 2 sessions to 3 first takes 2 off the total and
// then adds 3.
void TSessionHub::ReceivePresence(const TClusterMessage& message) {
    if (message.User.empty()) return;
    MutexLock guard(lock_);
    // A session that joins here after this one was seen is the later one, whatever the
    // clocks say; a stamp far ahead of this clock is not followed.
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Both values are in microseconds, so stamps up to one hour ahead are followed.
    if (message.Stamp <= now + int64_t{3600} * 1000000)
        lastJoin_ = std::max(lastJoin_, message.Stamp);
    // This creates an empty map for a user not seen before; the last line of the method removes it
    // again if nothing was stored.
    auto& instances = remote_[message.User];
    const auto it = instances.find(message.Origin);
    if (it != instances.end()) {
        remoteSessions_ -= it->second.Sessions;
        if (message.Sessions <= 0) {
            instances.erase(it);
            // The instance's count of users drops only when a user disappears from it, not when
            // the number of sessions changes.
            if (--remoteUsersByInstance_[message.Origin] == 0)
                remoteUsersByInstance_.erase(message.Origin);
        } else {
            it->second = {message.Sessions, message.Stamp};
            remoteSessions_ += message.Sessions;
        }
    } else if (message.Sessions > 0) {
        size_t& users = remoteUsersByInstance_[message.Origin];
        // One instance cannot make this one hold without end.
        if (users >= kMaxRemoteUsersPerInstance) {
            warnedRemoteUsers_ = true;
        } else {
            ++users;
            instances[message.Origin] = {message.Sessions, message.Stamp};
            remoteSessions_ += message.Sessions;
        }
    }
    if (instances.empty()) remote_.erase(message.User);
}

// Forgets the instance's sessions and ends the questions tied to it. Those asked of it fail with
// seTargetDisconnected; those that came from it are dropped without Done, as their asker's
// instance is no longer there to receive a reply.
void TSessionHub::InstanceGone(const std::string& instance) {
    std::vector<TQuestion> failed;
    std::vector<std::shared_ptr<asio::steady_timer>> dropped;
    {
        MutexLock guard(lock_);
        for (auto user = remote_.begin(); user != remote_.end();) {
            if (const auto it = user->second.find(instance); it != user->second.end()) {
                remoteSessions_ -= it->second.Sessions;
                user->second.erase(it);
            }
            // Users who had sessions only on that instance go entirely, so remote_ keeps no empty
            // maps.
            user = user->second.empty() ? remote_.erase(user) : std::next(user);
        }
        remoteUsersByInstance_.erase(instance);
        for (auto it = questions_.begin(); it != questions_.end();) {
            auto next = std::next(it);
            if (!it->second.Target && it->second.TargetInstance == instance)
                failed.push_back(TakeOut(it));
            else if (!it->second.Asker && it->second.AskerInstance == instance)
                dropped.push_back(TakeOut(it).Deadline);
            it = next;
        }
    }
    for (auto& timer : dropped)
        if (timer) timer->cancel();
    for (TQuestion& question : failed) {
        question.Deadline->cancel();
        question.Done({seTargetDisconnected,
                       "The server of " + question.User + " stopped before it answered",
                       Variant()});
    }
    ReleaseQuestionMemory();
}

// Clears the three tables together, since the total and the user counts are derived from remote_.
// Open questions are left alone.
void TSessionHub::ForgetPresence() {
    MutexLock guard(lock_);
    remote_.clear();
    remoteUsersByInstance_.clear();
    remoteSessions_ = 0;
}

// A snapshot of this instance's users in the same form CountIn announces, one message per user.
// The messages are returned rather than sent, so the caller can send them after the lock is
// released.
std::vector<TClusterMessage> TSessionHub::LocalPresence() {
    std::vector<TClusterMessage> all;
    MutexLock guard(lock_);
    all.reserve(localPresence_.size());
    for (const auto& [user, presence] : localPresence_) {
        TClusterMessage m;
        m.Kind = TClusterKind::Presence;
        m.User = user;
        m.Sessions = presence.Sessions;
        m.Stamp = presence.Latest;
        all.push_back(std::move(m));
    }
    return all;
}

}  // namespace ns
