// ExecuteBO's round trip on loopback against a minimal request peer, with BulkPacketSize 0
// and the default 40960 (a 1 ms pause after each piece), in both wait modes, beside a raw
// TCP ping-pong of the same frame sizes. Reports p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "tests/support/ConnectToPeer.h"
#include "tests/support/RawPingPong.h"
#include "tests/support/RequestPeer.h"
#include "transport/ClientSocketEngine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ns;
using namespace ns::test;

// Sorts the caller's samples in place and picks by rank without interpolating: with 10 samples p50
// is index 5, the sixth smallest, and p99 is index 9. With no samples it adds no counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // The cap keeps the index inside the vector when q times the size reaches the size, as q =
        // 1 would.
        return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// The frame sizes of one business-object call and its reply.
size_t FrameOf(TmList& list) {
    return SaveList(list).size() + 4;
}

// One static list is shared by all callers, so an entry added through the reference would still be
// there for the next one.
TmList& CallList() {
    static TmList list;
    list.SetInteger("ID", 1);
    list.SetString("TYPE", "BOEXEC");
    list.SetString("BONAME", "Ping");
    return list;
}

void BM_ExecuteBO(benchmark::State& state) {
    const uint32_t bulk = static_cast<uint32_t>(state.range(0));
    const bool blocking = state.range(1) != 0;
    InitMainThread();
    TRequestPeer peer;
    TClientSocketEngine engine;
    TRequest request;
    request.SetOptions(blocking ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
    request.SetBulkPacketSize(bulk);
    request.SetTimeOut(5);
    if (!test::ConnectToPeer(request, engine, peer)) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!request.ExecuteBO("Ping", nullptr, nullptr)) {
            state.SkipWithError("request failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_ExecuteBO)
    ->ArgNames({"bulk", "blocking"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({40960, 1})
    ->Args({40960, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
    // The reply is built once, outside the timed loop, just to learn its frame size; the raw
    // exchange then moves the same two sizes as the call.
    auto reply = MakeReply(CallList(), true);
    const size_t requestFrame = FrameOf(CallList());
    TRawPingPong pingPong(FrameOf(*reply));
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!pingPong.RoundTrip(requestFrame)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_RawPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
