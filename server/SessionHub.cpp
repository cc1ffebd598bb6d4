#include "server/SessionHub.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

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

}  // namespace

TPushFrame MakePushFrame(TmList& list) {
    TMemoryStream saved;
    list.SaveToStream(saved);
    auto frame = std::make_shared<std::vector<uint8_t>>(packet_format::kFramePrefixSize +
                                                        static_cast<size_t>(saved.GetSize()));
    EncodeFramePrefix(frame->data(), static_cast<int32_t>(saved.GetSize()));
    std::copy(saved.Memory(), saved.Memory() + saved.GetSize(),
              frame->data() + packet_format::kFramePrefixSize);
    return frame;
}

TSessionHub::TSessionHub(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TSessionHub::~TSessionHub() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, question] : questions_)
        if (question.Deadline) question.Deadline->cancel();
}

void TSessionHub::Join(const std::shared_ptr<THubMember>& member, const std::string& user) {
    std::lock_guard<std::mutex> guard(lock_);
    members_[member.get()] = TEntry{member, user, ++joins_};
}

void TSessionHub::Leave(const THubMember* member) {
    std::vector<TQuestion> orphans;
    {
        std::lock_guard<std::mutex> guard(lock_);
        members_.erase(member);
        for (auto it = questions_.begin(); it != questions_.end();) {
            if (it->second.Target == member) {
                orphans.push_back(std::move(it->second));
                it = questions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TQuestion& question : orphans) {
        if (question.Deadline) question.Deadline->cancel();
        question.Done({seTargetDisconnected,
                       "User " + question.User + " disconnected before answering", Variant()});
    }
}

size_t TSessionHub::MemberCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return members_.size();
}

std::vector<std::shared_ptr<THubMember>> TSessionHub::Receivers(const THubMember* except,
                                                                const std::string* user) {
    std::vector<std::shared_ptr<THubMember>> found;
    std::lock_guard<std::mutex> guard(lock_);
    found.reserve(members_.size());
    for (const auto& [raw, entry] : members_) {
        if (raw == except || (user && entry.User != *user)) continue;
        if (auto member = entry.Member.lock()) found.push_back(std::move(member));
    }
    return found;
}

TSessionHub::TBroadcastResult TSessionHub::Broadcast(const THubMember* from,
                                                     const std::string& sender,
                                                     const std::string& command,
                                                     const Variant& data,
                                                     const std::vector<std::string>* users) {
    std::vector<std::shared_ptr<THubMember>> receivers;
    TBroadcastResult result;
    if (!users) {
        receivers = Receivers(from, nullptr);
    } else {
        for (const std::string& user : *users) {
            auto sessions = Receivers(from, &user);
            if (sessions.empty()) result.Missing.push_back(user);
            receivers.insert(receivers.end(), sessions.begin(), sessions.end());
        }
    }
    int32_t counter = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        counter = ++counter_;
        if (counter_ == INT32_MAX) counter_ = 0;
    }
    TmList list;
    list.SetString("TYPE", "BROADCAST");
    list.SetInteger("ID", 0);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    list.SetString("SENDER", sender);
    list.SetInteger("COUNTER", counter);
    list.SetVariant("DATAEX", Variant(RelayTime()));
    const TPushFrame frame = MakePushFrame(list);
    for (auto& receiver : receivers) receiver->Deliver(frame);
    result.Receivers = static_cast<int32_t>(receivers.size());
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
    const TPushFrame frame = MakePushFrame(list);
    for (auto& receiver : receivers) receiver->Deliver(frame);
    return static_cast<int32_t>(receivers.size());
}

void TSessionHub::Ask(const std::string& sender, const std::string& user,
                      const std::string& command, const Variant& data,
                      std::chrono::milliseconds deadline, std::function<void(TRelayAnswer)> done) {
    std::shared_ptr<THubMember> target;
    int32_t relayId = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        uint64_t latest = 0;
        for (const auto& [raw, entry] : members_) {
            if (entry.User != user || entry.Joined < latest) continue;
            if (auto member = entry.Member.lock()) {
                target = std::move(member);
                latest = entry.Joined;
            }
        }
        if (target) {
            relayId = ++nextRelayId_;
            if (nextRelayId_ == INT32_MAX) nextRelayId_ = 0;
            TQuestion& question = questions_[relayId];
            question.Target = target.get();
            question.User = user;
            question.Done = std::move(done);
            question.Deadline = std::make_shared<asio::steady_timer>(asio::make_strand(executor_));
        }
    }
    if (!target) {
        done({seUserNotOnline, "User not logged in: " + user, Variant()});
        return;
    }
    Expire(relayId, deadline);
    TmList list;
    list.SetString("TYPE", "WAMSG");
    list.SetInteger("ID", relayId);
    list.SetString("SENDER", sender);
    list.SetString("COMMAND", command);
    list.SetVariant("DATA", data);
    target->Deliver(MakePushFrame(list));
}

void TSessionHub::Expire(int32_t relayId, std::chrono::milliseconds deadline) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard<std::mutex> guard(lock_);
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
    });
}

bool TSessionHub::TakeQuestion(int32_t relayId, TQuestion& question) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = questions_.find(relayId);
    if (it == questions_.end()) return false;
    question = std::move(it->second);
    questions_.erase(it);
    return true;
}

bool TSessionHub::Answer(const THubMember* member, int32_t relayId, const Variant& data) {
    TQuestion question;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = questions_.find(relayId);
        // Only the session that was asked may answer.
        if (it == questions_.end() || it->second.Target != member) return false;
        question = std::move(it->second);
        questions_.erase(it);
    }
    question.Deadline->cancel();
    question.Done({0, std::string(), data});
    return true;
}

}  // namespace ns
