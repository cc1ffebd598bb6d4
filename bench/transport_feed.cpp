// Packet reader throughput: 8 KiB payloads fed in socket-sized reads, beside a plain copy
// of the same bytes in the same reads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/LoopbackPeer.h"
#include "transport/ByteReaderClient.h"
#include "transport/ClientSocketEngine.h"

namespace {

constexpr size_t kPayload = 8192;
constexpr int kFrames = 64;

std::vector<uint8_t> Stream() {
    std::vector<uint8_t> all;
    std::vector<uint8_t> payload(kPayload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
    for (int i = 0; i < kFrames; ++i) {
        auto frame = ns::test::Frame(payload);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

void BM_Feed8KiBPackets(benchmark::State& state) {
    const std::vector<uint8_t> input = Stream();
    ns::TByteReaderClient reader;
    int64_t packets = 0;
    // Like the engine: the handler takes the payload and frees it.
    reader.OnPacket = [&](int32_t, std::unique_ptr<ns::TMemoryStream>& payload) {
        std::unique_ptr<ns::TMemoryStream> taken = std::move(payload);
        benchmark::DoNotOptimize(taken->Memory());
        ++packets;
    };
    const int32_t chunk = ns::TClientSocketEngine::kReadChunk;
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += chunk) {
            int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, input.size() - at));
            reader.Feed(input.data() + at, n, true);
        }
    }
    if (packets != static_cast<int64_t>(state.iterations()) * kFrames)
        state.SkipWithError("lost packets");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Feed8KiBPackets);

void BM_MemcpySameBytes(benchmark::State& state) {
    const std::vector<uint8_t> input = Stream();
    // A payload-sized destination per packet, as the reader fills one buffer per payload.
    std::vector<uint8_t> dest(input.size());
    const size_t chunk = ns::TClientSocketEngine::kReadChunk;
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += chunk) {
            size_t n = std::min(chunk, input.size() - at);
            std::memcpy(dest.data() + at, input.data() + at, n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
