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
    // Request types counted apart; any other TYPE is counted as "other".
    static constexpr std::array<std::string_view, 4> kTypes = {"LOGIN", "BOEXEC", "#FILESERV",
                                                               "PING"};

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
