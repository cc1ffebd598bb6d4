#pragma once
// Pieces of hostile and bystander load against a server on its real socket, shared by the
// mixed stress test and the hostile-user benchmark: floods of one request, replies found
// among pushes, a reader that counts what a link is pushed, and latency percentiles.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system/Mutex.h"
#include "tests/server/ServerTestSupport.h"

namespace ns::test {

// The frame of a request: "ID", "TYPE", then entries; compress forces the compressed body.
std::vector<uint8_t> RequestFrame(int32_t id, const std::string& type,
                                  const std::vector<TEntry>& entries, bool compress = false);
// prefix followed by number, as names of many owners, locks, keys and counters are made.
std::string Numbered(std::string_view prefix, int64_t number);
// A "CLIENTMSG" with COMMAND and a variant DATA.
std::unique_ptr<TmList> ClientMessage(int32_t id, const std::string& command, const Variant& data);
// The frame of a list built by the caller.
std::vector<uint8_t> ListFrame(TmList& list, bool compress = false);

// Sends frame over and over for duration, whole frames only, never reading; stops early when
// the server has taken nothing for a second. Returns the frames sent.
size_t FloodFor(TRawClient& link, const std::vector<uint8_t>& frame,
                std::chrono::milliseconds duration);

// Reads lists until the reply to id (pushes and other replies are skipped); false when the
// link closes or timeoutMs passes without it.
bool AwaitReply(TRawClient& link, int32_t id, TmList& reply, int timeoutMs = 10000);

// LOGIN on link as id; extra entries (LOCKID, DATA) are added. Returns the reply's RESULT.
bool LogIn(TRawClient& link, int32_t id, const std::string& user, const std::string& password,
           const std::vector<TEntry>& extra = {}, TmList* reply = nullptr, int timeoutMs = 10000);

// Answers counted by ERRCODE (0 for RESULT True, -2 for none within the time-out).
class TAnswerCounts {
public:
    void Add(int32_t code);
    void Add(bool answered, TmList& reply);
    std::map<int32_t, int64_t> Counts();
    int64_t Total();
    // "0:12 35:4 -2:1"
    std::string Text();

private:
    Mutex lock_;
    std::map<int32_t, int64_t> counts_ NS_GUARDED_BY(lock_);
};

// What a link was pushed or answered, counted on a thread of its own until Stop or the
// server closes the link. Lists above kDecodeLimit bytes are counted, not decoded. While it
// answers questions, nothing else may write to the link.
class TLinkReader {
public:
    static constexpr size_t kDecodeLimit = 64 << 10;
    explicit TLinkReader(TRawClient& link);
    ~TLinkReader();
    TLinkReader(const TLinkReader&) = delete;
    TLinkReader& operator=(const TLinkReader&) = delete;

    // Answers every "WAMSG" with a "WARMSG" carrying answer; off by default.
    void AnswerQuestions(const std::string& answer);
    void Stop();
    // True once the server closed the link.
    bool Closed() const { return closed_.load(); }
    int64_t Payloads() const { return payloads_.load(); }
    int64_t Bytes() const { return bytes_.load(); }
    // Decoded lists by their "TYPE" ("" for replies).
    int64_t OfType(const std::string& type);
    // The "DATA" texts of the broadcasts from sender, in the order received.
    std::vector<std::string> BroadcastsFrom(const std::string& sender);
    // The replies (lists without "TYPE") by ERRCODE.
    TAnswerCounts& Answers() { return answers_; }

private:
    void Run();
    void Count(const uint8_t* payload, size_t size);

    TRawClient& link_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> payloads_{0};
    std::atomic<int64_t> bytes_{0};
    TAnswerCounts answers_;
    Mutex lock_;
    std::map<std::string, int64_t> types_ NS_GUARDED_BY(lock_);
    std::map<std::string, std::vector<std::string>> broadcasts_ NS_GUARDED_BY(lock_);
    std::string answer_ NS_GUARDED_BY(lock_);
    bool answering_ NS_GUARDED_BY(lock_) = false;
    std::thread thread_;
};

// Round-trip times in milliseconds.
class TLatencies {
public:
    void Add(double ms);
    size_t Count();
    // The q-quantile (0..1), 0 when empty.
    double At(double q);
    double Max();

private:
    Mutex lock_;
    std::vector<double> samples_ NS_GUARDED_BY(lock_);
};

}  // namespace ns::test
