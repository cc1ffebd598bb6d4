/*
 * Counts what the server does in relaxed atomics and writes the counts out as text when scraped.
 * No lock is taken: a counter is right by itself, but two counters read in one Render may differ
 * by requests that finish between the reads. Request files each time under a power-of-two bucket,
 * and RequestTimeQuantile and Render work from those buckets, so BucketOf and the bound computed
 * from a bucket's index have to agree.
 */
#include "server/Metrics.h"

#include <bit>
#include <cstdio>

namespace ns {

namespace {

// Bucket i holds the times up to 2^i microseconds.
int BucketOf(std::chrono::nanoseconds duration, int buckets) {
    // Rounds up to whole microseconds and takes at least 1, so us - 1 cannot wrap around. 1500 ns
    // gives 2 and bucket 1; 5 µs gives bit_width(4) = 3, whose bound is 8 µs. Exactly 8 µs stays
    // in bucket 3 because of the - 1, and 9 µs goes to bucket 4.
    const auto us = static_cast<uint64_t>(std::max<int64_t>(1, (duration.count() + 999) / 1000));
    const int index = static_cast<int>(std::bit_width(us - 1));
    // Times past the last bound go into the last bucket, which keeps the index inside durations_.
    return std::min(index, buckets - 1);
}

// Nine significant digits, with an exponent for small values: 0.000001 becomes 1e-06.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// A label value in the text format: backslash, quote and line feed escaped.
std::string LabelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // The backslash goes in front and the character itself follows below; a line feed is
        // replaced whole, as a raw one would end the series line.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// An exact, case-sensitive match. An unknown type gives kTypes.size(), the extra last slot of
// requests_.
size_t TServerMetrics::TypeIndex(std::string_view type) {
    for (size_t i = 0; i < kTypes.size(); ++i)
        if (kTypes[i] == type) return i;
    return kTypes.size();
}

void TServerMetrics::Login(bool accepted) {
    (accepted ? loginsAccepted_ : loginsRefused_).fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::Request(std::string_view type, std::chrono::nanoseconds duration) {
    requests_[TypeIndex(type)].fetch_add(1, std::memory_order_relaxed);
    durations_[static_cast<size_t>(BucketOf(duration, kBuckets))].fetch_add(
        1, std::memory_order_relaxed);
    durationSumNs_.fetch_add(duration.count(), std::memory_order_relaxed);
}

double TServerMetrics::RequestTimeQuantile(double q) const {
    // Works on one copy of the buckets, so that total and the running count agree while requests
    // go on being counted.
    std::array<int64_t, kBuckets> counts{};
    int64_t total = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        counts[i] = durations_[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    // Without requests the answer is 0, not a bucket's bound. Otherwise adding 0.999999 and
    // cutting off rounds up: q 0.5 of 3 requests gives 2.499999, so rank 2.
    if (total == 0) return 0;
    // The smallest bucket whose running count reaches rank ceil(q * total).
    const auto rank = static_cast<int64_t>(q * static_cast<double>(total) + 0.999999);
    int64_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        seen += counts[i];
        if (seen >= rank) return static_cast<double>(uint64_t(1) << i) / 1e6;
    }
    return static_cast<double>(uint64_t(1) << (kBuckets - 1)) / 1e6;
}

std::string TServerMetrics::Render(int64_t linksOpen) const {
    std::string out;
    auto metric = [&out](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    auto value = [&out](const std::string& series, const std::string& number) {
        out += series + " " + number + "\n";
    };
    auto load = [](const std::atomic<int64_t>& counter) {
        return std::to_string(counter.load(std::memory_order_relaxed));
    };

    metric("request_server_build_info", "gauge", "The program's version; always 1.");
    value("request_server_build_info{version=\"" + LabelValue(version_) + "\"" +
              (instance_.empty() ? "" : ",instance=\"" + LabelValue(instance_) + "\"") + "}",
          "1");
    metric("request_server_links", "gauge", "Links open now.");
    value("request_server_links", std::to_string(linksOpen));
    metric("request_server_links_opened_total", "counter", "Links accepted since start.");
    value("request_server_links_opened_total", load(linksOpened_));
    metric("request_server_logins_total", "counter", "Logins by outcome.");
    value("request_server_logins_total{result=\"accepted\"}", load(loginsAccepted_));
    value("request_server_logins_total{result=\"refused\"}", load(loginsRefused_));
    metric("request_server_requests_total", "counter", "Requests answered, by TYPE.");
    // Goes one step past the names to reach the slot for other types.
    for (size_t i = 0; i <= kTypes.size(); ++i) {
        const std::string type = i < kTypes.size() ? std::string(kTypes[i]) : "other";
        value("request_server_requests_total{type=\"" + type + "\"}", load(requests_[i]));
    }
    metric("request_server_errors_total", "counter", "Requests refused with an ERRCODE.");
    value("request_server_errors_total", load(errors_));
    metric("request_server_sent_bytes_total", "counter", "Reply payload bytes sent.");
    value("request_server_sent_bytes_total", load(bytesSent_));
    metric("request_server_file_bytes_total", "counter", "Served file bytes read by clients.");
    value("request_server_file_bytes_total", load(fileBytes_));
    metric("request_server_request_duration_seconds", "summary",
           "Time to answer a request (quantiles from doubling buckets).");
    int64_t count = 0;
    // Summed from the buckets, since no separate count of timed requests is kept.
    for (const auto& bucket : durations_) count += bucket.load(std::memory_order_relaxed);
    value("request_server_request_duration_seconds{quantile=\"0.5\"}",
          Number(RequestTimeQuantile(0.5)));
    value("request_server_request_duration_seconds{quantile=\"0.99\"}",
          Number(RequestTimeQuantile(0.99)));
    value("request_server_request_duration_seconds_sum",
          Number(static_cast<double>(durationSumNs_.load(std::memory_order_relaxed)) / 1e9));
    value("request_server_request_duration_seconds_count", std::to_string(count));
    return out;
}

}  // namespace ns
