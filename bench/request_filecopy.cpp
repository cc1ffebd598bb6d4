// ReadToStream of a 16 MiB remote file with the updater's settings (TimeOut 20,
// doBlockOnRequest, BulkPacketSize 40960, BlockSize 8192) against a peer serving the file.
// Reports MB/s and the ratio to a floor of one 1 ms pause plus one raw round trip of the
// same frame sizes per 8192-byte block (floor_ratio; the goal is at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fileclient/FileClient.h"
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

constexpr size_t kFileSize = 16u << 20;
constexpr int32_t kBlock = 8192;

// The frames of one FLE_NEXT and of its reply carrying a full block.
std::pair<size_t, size_t> BlockFrames() {
    TmList next;
    next.SetString("TYPE", "#FILESERV");
    next.SetInteger("ID", 1000);
    next.SetString("COMMAND", "FLE_NEXT");
    next.SetString("FLE_ALIAS", "A1");
    next.SetInteger("FLE_PSIZE", kBlock);
    auto reply = MakeReply(next, true);
    reply->SetInteger("FLE_POS", 8192);
    reply->SetInteger("FLE_PSIZE", kBlock);
    TMemoryStream data;
    std::vector<uint8_t> bytes(kBlock, 1);
    data.WriteBuffer(bytes.data(), kBlock);
    reply->SetStream("DATA", data);
    return {SaveList(next).size() + 4, SaveList(*reply).size() + 4};
}

// Seconds for one raw round trip of the block frames plus the 1 ms pause, as measured now.
double FloorPerBlock() {
    const auto [out, in] = BlockFrames();
    TRawPingPong pingPong(in);
    // Means, like the copy's own per-block time, so both carry the same scheduling noise.
    constexpr int kTrips = 2000;
    const auto tripsStart = Clock::now();
    for (int i = 0; i < kTrips; ++i) pingPong.RoundTrip(out);
    const double trip = std::chrono::duration<double>(Clock::now() - tripsStart).count() / kTrips;
    const auto pauseStart = Clock::now();
    for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double pause = std::chrono::duration<double>(Clock::now() - pauseStart).count() / 200;
    return trip + pause;
}

void BM_ReadToStream(benchmark::State& state) {
    InitMainThread();
    std::vector<uint8_t> content(kFileSize);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13);
    TFileServeScript script(content);
    TRequestPeer peer;
    peer.SetHandler(script.Handler());
    TClientSocketEngine engine;
    TRequest request;
    request.SetOptions(TRequestOptions{doBlockOnRequest});
    request.SetTimeOut(20);
    request.SetBulkPacketSize(40960);
    if (!test::ConnectToPeer(request, engine, peer)) {
        state.SkipWithError("connect failed");
        return;
    }
    const double floorPerBlock = FloorPerBlock();
    double seconds = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        auto client = request.CreateFileClient();
        client->BlockSize = kBlock;
        TMemoryStream local;
        local.Reserve(static_cast<int64_t>(kFileSize));
        const auto start = Clock::now();
        client->Open("LUMOX.EXE", fmShareDenyNone);
        const int32_t n = client->ReadToStream(local, false);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes += n;
        if (n != static_cast<int32_t>(kFileSize)) {
            state.SkipWithError("short copy");
            break;
        }
    }
    const double blocks = static_cast<double>(kFileSize) / kBlock * state.iterations();
    state.counters["MB_per_s"] = static_cast<double>(bytes) / (1 << 20) / seconds;
    state.counters["floor_ms_per_block"] = floorPerBlock * 1000;
    state.counters["ms_per_block"] = seconds / blocks * 1000;
    state.counters["floor_ratio"] = seconds / (blocks * floorPerBlock);
}
BENCHMARK(BM_ReadToStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
