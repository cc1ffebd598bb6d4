// The floor of a file download on loopback, block by block: a raw TCP ping-pong shaped like
// one FLE_NEXT (a 213-byte request, an 8358-byte reply carrying 8192 bytes of data), plain
// and with the request component's 1 ms pause after each piece it sends. 2048 round trips
// per run: the blocks of a 16 MiB file. bench/updater_update.sh compares a whole update
// with these.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "tests/support/RawPingPong.h"

namespace {

constexpr size_t kRequestSize = 213;
constexpr size_t kReplySize = 8358;
constexpr int kBlocksOf16MiB = 2048;

void BM_BlockRoundTrip(benchmark::State& state) {
    ns::test::TRawPingPong link(kReplySize);
    for (auto _ : state) link.RoundTrip(kRequestSize);
}
BENCHMARK(BM_BlockRoundTrip)
    ->Iterations(kBlocksOf16MiB)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->ReportAggregatesOnly(true);

void BM_BlockRoundTripWithPause(benchmark::State& state) {
    ns::test::TRawPingPong link(kReplySize);
    for (auto _ : state) link.RoundTrip(kRequestSize, true);
}
BENCHMARK(BM_BlockRoundTripWithPause)
    ->Iterations(kBlocksOf16MiB)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
