#include "tests/server/HostileLoad.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "encoding/Coding.h"
#include "encoding/Stream.h"

namespace ns::test {

// Compression is switched on in the caller's own list and stays on after the call.
std::vector<uint8_t> ListFrame(TmList& list, bool compress) {
    if (compress) {
        list.Compress = true;
        list.MinCompressSize = 0;
    }
    return FramePayload(SaveList(list));
}

std::vector<uint8_t> RequestFrame(int32_t id, const std::string& type,
                                  const std::vector<TEntry>& entries, bool compress) {
    std::vector<TEntry> all{Int("ID", id), Str("TYPE", type)};
    all.insert(all.end(), entries.begin(), entries.end());
    return ListFrame(*MakeList(all), compress);
}

std::string Numbered(std::string_view prefix, int64_t number) {
    return std::string(prefix).append(std::to_string(number));
}

std::unique_ptr<TmList> ClientMessage(int32_t id, const std::string& command, const Variant& data) {
    auto list = MakeList({Int("ID", id), Str("TYPE", "CLIENTMSG"), Str("COMMAND", command)});
    list->SetVariant("DATA", data);
    return list;
}

size_t FloodFor(TRawClient& link, const std::vector<uint8_t>& frame,
                std::chrono::milliseconds duration) {
    // An empty frame would divide by zero in the burst size below.
    if (frame.empty()) return 0;
    // Whole frames in bursts of about 64 KiB; a burst begun is sent to its end, so the
    // server never sees a frame cut short by the deadline.
    const size_t perBurst = std::max<size_t>(1, (64u << 10) / frame.size());
    std::vector<uint8_t> burst;
    for (size_t i = 0; i < perBurst; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
    const auto deadline = std::chrono::steady_clock::now() + duration;
    size_t frames = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t offset = 0;
        while (offset < burst.size()) {
            const ssize_t n = ::send(link.Fd(), burst.data() + offset, burst.size() - offset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                offset += static_cast<size_t>(n);
                continue;
            }
            // Only a full send buffer is worth waiting for. On any other error the frames of the
            // unfinished burst are left out of the count.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return frames;
            pollfd pfd{link.Fd(), POLLOUT, 0};
            // A stalled burst counts only its whole frames: 250 bytes sent of 100-byte frames add
            // 2.
            if (::poll(&pfd, 1, 1000) <= 0) return frames + offset / frame.size();
        }
        frames += perBurst;
    }
    return frames;
}

bool AwaitReply(TRawClient& link, int32_t id, TmList& reply, int timeoutMs) {
    // The deadline is fixed once, so a steady stream of pushes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        if (!link.ReadList(reply, static_cast<int>(left))) return false;
        // The ID alone is not enough, since pushes such as "WAMSG" carry an ID too; only a list
        // without "TYPE" is a reply.
        if (reply.GetString("TYPE", "").empty() && reply.GetInteger("ID") == id) return true;
    }
}

bool LogIn(TRawClient& link, int32_t id, const std::string& user, const std::string& password,
           const std::vector<TEntry>& extra, TmList* reply, int timeoutMs) {
    auto login = LoginList(id, user, password);
    for (const TEntry& e : extra) {
        if (e.Kind == TEntry::String)
            login->SetString(e.Name, e.Text);
        else
            login->SetInteger(e.Name, e.Number);
    }
    // Stands in when the caller does not want the reply, as RESULT must be read either way.
    TmList own;
    TmList& answer = reply ? *reply : own;
    return link.SendList(*login) && AwaitReply(link, id, answer, timeoutMs) &&
           answer.GetBoolean("RESULT");
}

// The thread starts using the other members at once, so thread_ has to stay the last one declared.
// The link must outlive the reader.
TLinkReader::TLinkReader(TRawClient& link) : link_(link), thread_([this] { Run(); }) {}

TLinkReader::~TLinkReader() {
    Stop();
}

void TLinkReader::AnswerQuestions(const std::string& answer) {
    MutexLock guard(lock_);
    answer_ = answer;
    answering_ = true;
}

// Run notices the flag within about 50 ms when the link is quiet. The joinable check lets the
// destructor call this again after an explicit Stop.
void TLinkReader::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

int64_t TLinkReader::OfType(const std::string& type) {
    MutexLock guard(lock_);
    const auto it = types_.find(type);
    return it == types_.end() ? 0 : it->second;
}

std::vector<std::string> TLinkReader::BroadcastsFrom(const std::string& sender) {
    MutexLock guard(lock_);
    return broadcasts_[sender];
}

void TLinkReader::Run() {
    // The link's bytes cut into frames here, so that a wait for more never loses a frame
    // begun; a frame's length is checked before its room is made.
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> chunk(256 << 10);
    while (!stop_) {
        pollfd pfd{link_.Fd(), POLLIN, 0};
        // The short wait lets the loop look at stop_ even when nothing arrives.
        const int ready = ::poll(&pfd, 1, 50);
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = ::recv(link_.Fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            closed_ = true;
            break;
        }
        bytes_ += n;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
        size_t at = 0;
        while (buffer.size() - at >= 4) {
            const int32_t length = DecodeFixedInt32(buffer.data() + at);
            // The length includes its own 4 bytes: 10 means 6 bytes of payload. A value below 4
            // would make the payload size wrap around, and 0 would never move the position on.
            if (length < 4 || length > (256 << 20)) {
                closed_ = true;  // nothing more can be cut from this link
                return;
            }
            if (buffer.size() - at < static_cast<size_t>(length)) break;
            ++payloads_;
            Count(buffer.data() + at + 4, static_cast<size_t>(length) - 4);
            at += static_cast<size_t>(length);
        }
        // Removed once per read, not per frame; the start of an unfinished frame moves to the
        // front and waits for the next bytes.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

void TLinkReader::Count(const uint8_t* payload, size_t size) {
    std::string type = "(large)";
    TmList list;
    bool decoded = false;
    if (size <= kDecodeLimit) {
        try {
            TMemoryStream stream;
            stream.WriteBuffer(payload, static_cast<int64_t>(size));
            stream.SetPosition(0);
            decoded = list.LoadFromStream(stream);
        } catch (const std::exception&) {
            decoded = false;
        }
        type = decoded ? list.GetString("TYPE", "") : "(other)";
    }
    if (decoded && type.empty()) answers_.Add(true, list);
    MutexLock guard(lock_);
    ++types_[type];
    if (!decoded) return;
    if (type == "BROADCAST") {
        const Variant data = list.GetVariant("DATA", Variant::Null());
        broadcasts_[list.GetString("SENDER", "")].push_back(data.IsEmptyOrNull() ? std::string()
                                                                                 : data.AsString());
    } else if (type == "WAMSG" && answering_) {
        TmList answer;
        answer.SetInteger("ID", list.GetInteger("ID"));
        answer.SetString("TYPE", "WARMSG");
        answer.SetString("DATA", answer_);
        link_.SendList(answer);
    }
}

void TLatencies::Add(double ms) {
    MutexLock guard(lock_);
    samples_.push_back(ms);
}

size_t TLatencies::Count() {
    MutexLock guard(lock_);
    return samples_.size();
}

double TLatencies::At(double q) {
    MutexLock guard(lock_);
    if (samples_.empty()) return 0;
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

double TLatencies::Max() {
    MutexLock guard(lock_);
    return samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end());
}

void TAnswerCounts::Add(int32_t code) {
    MutexLock guard(lock_);
    ++counts_[code];
}

// Takes no lock itself: the other Add does, and the mutex cannot be locked twice by one thread.
// The reply is read only if there was one.
void TAnswerCounts::Add(bool answered, TmList& reply) {
    if (!answered)
        Add(-2);
    else
        Add(reply.GetBoolean("RESULT") ? 0 : reply.GetInteger("ERRCODE"));
}

std::map<int32_t, int64_t> TAnswerCounts::Counts() {
    MutexLock guard(lock_);
    return counts_;
}

int64_t TAnswerCounts::Total() {
    int64_t total = 0;
    for (const auto& [code, count] : Counts()) total += count;
    return total;
}

// Codes come in ascending order, so a missing answer is listed first, as in "-2:1 0:12 35:4".
std::string TAnswerCounts::Text() {
    std::string text;
    for (const auto& [code, count] : Counts()) {
        if (!text.empty()) text += ' ';
        text += std::to_string(code);
        text += ':';
        text += std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

}  // namespace ns::test
