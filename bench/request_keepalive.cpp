// The CPU cost of idle links kept alive: LINKS requests (1000 by default) with PingInterval 1
// connected to one request-server, in this process, idle for IDLE_SECONDS (30). Reports the
// process's CPU time over that span as a percentage of one core, and the threads each link
// adds. Goal: under 2% of one core for 1000 links. Run through bench/request_keepalive.sh,
// which starts the server and passes its port in NS_BENCH_PORT.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "request/Request.h"
#include "transport/ClientSocketEngine.h"

namespace {

int EnvInt(const char* name, int def) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : def;
}

// Threads of this process, from /proc (Linux).
int ThreadCount() {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        (void)entry;
        ++count;
    }
    return count;
}

struct TLink {
    ns::TClientSocketEngine engine;
    ns::TRequest request;
};

void BM_IdlePingedLinks(benchmark::State& state) {
    const int port = EnvInt("NS_BENCH_PORT", 0);
    const int links = EnvInt("LINKS", 1000);
    const int seconds = EnvInt("IDLE_SECONDS", 30);
    // PING_INTERVAL=0 measures the links without keep-alive; a large one, the ticks alone.
    const int interval = EnvInt("PING_INTERVAL", 1);
    if (port == 0) {
        state.SkipWithError("NS_BENCH_PORT not set: run bench/request_keepalive.sh");
        return;
    }
    ns::InitMainThread();
    for (auto _ : state) {
        const int threadsBefore = ThreadCount();
        std::vector<std::unique_ptr<TLink>> all;
        all.reserve(static_cast<size_t>(links));
        for (int i = 0; i < links; ++i) {
            auto link = std::make_unique<TLink>();
            link->request.SetPingInterval(interval);
            link->request.ConnectProp().Host = "127.0.0.1";
            link->request.ConnectProp().Port = static_cast<uint32_t>(port);
            link->request.SetClientEngine(&link->engine);
            link->request.SetConnected(true);
            if (!link->request.Connected()) {
                state.SkipWithError("a link did not connect");
                return;
            }
            all.push_back(std::move(link));
        }
        const double threadsPerLink = static_cast<double>(ThreadCount() - threadsBefore) / links;
        const std::clock_t cpuStart = std::clock();
        const auto wallStart = std::chrono::steady_clock::now();
        ns::PumpWait(seconds * 1000, 50);
        const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        int up = 0;
        int64_t pongs = 0;
        for (auto& link : all) {
            up += link->request.Connected() ? 1 : 0;
            pongs += link->request.LastPong.load() > 0 ? 1 : 0;
        }
        state.counters["links"] = links;
        state.counters["ping_interval"] = interval;
        state.counters["links_up"] = up;
        state.counters["links_ponged"] = static_cast<double>(pongs);
        state.counters["threads_per_link"] = threadsPerLink;
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        all.clear();
    }
}
BENCHMARK(BM_IdlePingedLinks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
