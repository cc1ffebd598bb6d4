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

std::string Plural(int64_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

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

TSessionHub::TSessionHub(asio::any_io_executor executor, TPushLimits limits)
    : executor_(std::move(executor)), limits_(limits) {}

TSessionHub::~TSessionHub() {
    MutexLock guard(lock_);
    for (auto& [id, question] : questions_)
        if (question.Deadline) question.Deadline->cancel();
}

void TSessionHub::Join(const std::shared_ptr<THubMember>& member, const std::string& user,
                       bool anonymous) {
    MutexLock guard(lock_);
    members_[member.get()] = TEntry{member, user, ++joins_, anonymous};
}

void TSessionHub::Leave(const THubMember* member) {
    std::vector<TQuestion> orphans;
    std::vector<std::shared_ptr<asio::steady_timer>> dropped;
    {
        MutexLock guard(lock_);
        members_.erase(member);
        for (auto it = questions_.begin(); it != questions_.end();) {
            auto next = std::next(it);
            if (it->second.Target == member) {
                orphans.push_back(TakeOut(it));
            } else if (it->second.Asker == member) {
                // Nobody waits for the answer any more: the question ends unanswered.
                dropped.push_back(TakeOut(it).Deadline);
            }
            it = next;
        }
    }
    for (auto& timer : dropped)
        if (timer) timer->cancel();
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

int32_t TSessionHub::DeliverAll(const std::vector<std::shared_ptr<THubMember>>& receivers,
                                const TPushFrame& frame) {
    int32_t reached = 0;
    for (const auto& receiver : receivers)
        if (receiver->Deliver(frame)) ++reached;
    return reached;
}

void TSessionHub::Charge(const std::string& sender, int64_t cost) {
    const int64_t rate = limits_.BroadcastRate;
    if (rate <= 0 || cost <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto burst = static_cast<double>(rate);
    MutexLock guard(lock_);
    auto [it, added] = budgets_.try_emplace(sender, TBucket{burst, now});
    TBucket& bucket = it->second;
    const std::chrono::duration<double> elapsed = now - bucket.Refilled;
    bucket.Tokens = std::min(burst, bucket.Tokens + elapsed.count() * burst);
    bucket.Refilled = now;
    // A message dearer than the whole burst still goes from a full budget, which it then
    // leaves in debt; otherwise the budget must hold its cost.
    if (bucket.Tokens < static_cast<double>(cost) && bucket.Tokens < burst)
        throw TServiceError(seOverBroadcastBudget,
                            "Over the broadcast budget of " + std::to_string(rate) +
                                " bytes per second: this message costs its receivers " +
                                std::to_string(cost) + " bytes");
    bucket.Tokens -= static_cast<double>(cost);
    // Budgets refilled to the full are the same as none: forgotten, so the table follows
    // the users who sent lately.
    if (budgets_.size() > 2 * members_.size() + 64) {
        for (auto b = budgets_.begin(); b != budgets_.end();) {
            const std::chrono::duration<double> idle = now - b->second.Refilled;
            if (b->second.Tokens + idle.count() * burst >= burst)
                b = budgets_.erase(b);
            else
                ++b;
        }
    }
}

TSessionHub::TBroadcastResult TSessionHub::Broadcast(
    const THubMember* from, const std::string& sender, const std::string& command,
    const Variant& data, const std::vector<std::string>* users, bool compressed) {
    std::vector<std::shared_ptr<THubMember>> receivers;
    TBroadcastResult result;
    if (!users) {
        receivers = Receivers(from, nullptr);
    } else {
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
                present.insert(entry.User);
                if (raw == from) continue;
                if (auto member = entry.Member.lock()) receivers.push_back(std::move(member));
            }
        }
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
    if (limits_.BroadcastRate > 0 && !receivers.empty())
        Charge(sender, static_cast<int64_t>(MakePushFrame(list)->size()) *
                           static_cast<int64_t>(receivers.size()));
    int32_t counter = 0;
    {
        MutexLock guard(lock_);
        counter = ++counter_;
        if (counter_ == INT32_MAX) counter_ = 0;
    }
    list.SetInteger("COUNTER", counter);
    result.Receivers = DeliverAll(receivers, MakePushFrame(list, compressed));
    return result;
}

int32_t TSessionHub::ServerMessage(const std::string& command, const Variant& data,
                                   const std::string* user) {
    const auto receivers = Receivers(nullptr, user);
    TmList list;
    list.SetString("TYPE", "SERVERMSG");
    list.SetInteger("ID", 0);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    return DeliverAll(receivers, MakePushFrame(list));
}

int32_t TSessionHub::ShutdownNotice() {
    const auto receivers = Receivers(nullptr, nullptr, true);
    TmList list;
    list.SetString("TYPE", "SERVERMSG");
    list.SetInteger("ID", 0);
    list.SetString("COMMAND", "SHUTDOWN");
    list.SetVariant("DATA", Variant::Null());
    return DeliverAll(receivers, MakePushFrame(list));
}

void TSessionHub::Ask(const THubMember* from, const std::string& sender, const std::string& user,
                      const std::string& command, const Variant& data,
                      std::chrono::milliseconds deadline, std::function<void(TRelayAnswer)> done) {
    std::shared_ptr<THubMember> target;
    int32_t relayId = 0;
    TRelayAnswer refused;
    {
        MutexLock guard(lock_);
        const auto asked = questionsByAsker_.find(sender);
        if (questions_.size() >= static_cast<size_t>(limits_.MaxQuestions)) {
            refused = {seTooManyQuestions,
                       "Too many open questions on the server: " +
                           Plural(limits_.MaxQuestions, "question") + " wait for answers",
                       Variant()};
        } else if (asked != questionsByAsker_.end() &&
                   asked->second >= limits_.MaxQuestionsPerUser) {
            refused = {seTooManyQuestions,
                       "Too many open questions: " + sender + " waits for " +
                           Plural(asked->second, "answer") + " already",
                       Variant()};
        } else {
            uint64_t latest = 0;
            for (const auto& [raw, entry] : members_) {
                if (entry.User != user || entry.Anonymous || entry.Joined < latest) continue;
                if (auto member = entry.Member.lock()) {
                    target = std::move(member);
                    latest = entry.Joined;
                }
            }
            if (!target) refused = {seUserNotOnline, "User not logged in: " + user, Variant()};
        }
        if (target) {
            do {
                relayId = ++nextRelayId_;
                if (nextRelayId_ == INT32_MAX) nextRelayId_ = 0;
            } while (questions_.count(relayId));
            TQuestion& question = questions_[relayId];
            question.Target = target.get();
            question.Asker = from;
            question.AskerUser = sender;
            question.User = user;
            question.Done = std::move(done);
            question.Deadline = std::make_shared<asio::steady_timer>(asio::make_strand(executor_));
            ++questionsByAsker_[sender];
            peakQuestions_ = std::max(peakQuestions_, questions_.size());
        }
    }
    if (!target) {
        done(std::move(refused));
        return;
    }
    Expire(relayId, deadline);
    TmList list;
    list.SetString("TYPE", "WAMSG");
    list.SetInteger("ID", relayId);
    list.SetString("SENDER", sender);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    if (target->Deliver(MakePushFrame(list))) return;
    TQuestion question;
    if (!TakeQuestion(relayId, question)) return;
    question.Deadline->cancel();
    question.Done(
        {seTargetDisconnected, "User " + user + " is not reading its messages", Variant()});
    ReleaseQuestionMemory();
}

void TSessionHub::Expire(int32_t relayId, std::chrono::milliseconds deadline) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        MutexLock guard(lock_);
        const auto it = questions_.find(relayId);
        if (it == questions_.end()) return;
        timer = it->second.Deadline;
    }
    timer->expires_after(deadline);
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

TSessionHub::TQuestion TSessionHub::TakeOut(std::unordered_map<int32_t, TQuestion>::iterator it) {
    const auto asked = questionsByAsker_.find(it->second.AskerUser);
    if (asked != questionsByAsker_.end() && --asked->second <= 0) questionsByAsker_.erase(asked);
    TQuestion question = std::move(it->second);
    questions_.erase(it);
    return question;
}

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

bool TSessionHub::TakeQuestion(int32_t relayId, TQuestion& question) {
    MutexLock guard(lock_);
    const auto it = questions_.find(relayId);
    if (it == questions_.end()) return false;
    question = TakeOut(it);
    return true;
}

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

}  // namespace ns
