#pragma once
// The server's counters, kept with atomics on the request path and written out in the
// Prometheus text format for the metrics endpoint.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

class TServerMetrics {
public:
    // Every request type the server answers, counted apart; any other TYPE a peer sends is
    // counted as "other", so that peers cannot add series.
    static constexpr std::array<std::string_view, 15> kTypes = {
        "LOGIN",    "BOEXEC",        "#FILESERV", "PING",     "CLIENTMSG",        "WARMSG",
        "LOCK",     "UNLOCK",        "CHKLOCK",   "UNIQUEID", "STARTTRANSACTION", "COMMIT",
        "ROLLBACK", "INTRANSACTION", "TBLNAMES"};

    // version: the program's, for request_server_build_info.
    explicit TServerMetrics(std::string version = {}) : version_(std::move(version)) {}
    // The instance's name, a label of request_server_build_info; empty: no label. Set before
    // the metrics are first rendered.
    void SetInstance(std::string name) { instance_ = std::move(name); }

    void LinkOpened() { linksOpened_.fetch_add(1, std::memory_order_relaxed); }
    void Login(bool accepted);
    // One answered request of type, that took duration.
    void Request(std::string_view type, std::chrono::nanoseconds duration);
    void Error() { errors_.fetch_add(1, std::memory_order_relaxed); }
    void BytesSent(int64_t bytes) { bytesSent_.fetch_add(bytes, std::memory_order_relaxed); }
    void FileBytes(int64_t bytes) { fileBytes_.fetch_add(bytes, std::memory_order_relaxed); }

    // The request time below which fraction q of the requests took, in seconds: the upper
    // bound of the histogram bucket that holds it (buckets double from 1 µs).
    double RequestTimeQuantile(double q) const;
    // All counters; linksOpen is the number of links right now.
    std::string Render(int64_t linksOpen) const;

private:
    static constexpr int kBuckets = 40;
    std::string version_;
    std::string instance_;
    static size_t TypeIndex(std::string_view type);

    std::atomic<int64_t> linksOpened_{0};
    std::atomic<int64_t> loginsAccepted_{0};
    std::atomic<int64_t> loginsRefused_{0};
    std::array<std::atomic<int64_t>, kTypes.size() + 1> requests_{};
    std::atomic<int64_t> errors_{0};
    std::atomic<int64_t> bytesSent_{0};
    std::atomic<int64_t> fileBytes_{0};
    std::array<std::atomic<int64_t>, kBuckets> durations_{};
    std::atomic<int64_t> durationSumNs_{0};
};

}  // namespace ns
