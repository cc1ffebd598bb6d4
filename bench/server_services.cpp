// The database services of request-server, in one run against the program itself (a real
// database file): round trips of one client for ExecuteBO of an echo object, Lock+Unlock,
// GetUniqueID and a Kv_Put inside StartTransaction/Commit (p50_us, p99_us), and the
// GetUniqueID throughput of 8 concurrent clients (ids_per_s).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/RawLink.h"
#include "bench/UniqueIdLoad.h"
#include "encoding/Coding.h"
#include "encoding/NsParams.h"
#include "encoding/Stream.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "transport/ClientSocketEngine.h"

#if defined(NS_SERVER_PROGRAM) && defined(NS_EXAMPLE_OBJECTS_LIBRARY)

namespace {

using Clock = std::chrono::steady_clock;
using namespace ns;
using ns::bench::TRawLink;
using ns::bench::TRequestFrame;

// The program with a fresh database in a temporary folder; the echo object comes from the
// example library, as a deployer adds it.
class TServerProgram {
public:
    // Blocks until the program prints its first line, so a nonzero port means the server has
    // reported that it is listening. Each early return leaves port_ at 0, which main takes as a
    // failed start.
    TServerProgram() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char folder[] = "/tmp/bench-services-XXXXXX";
        if (!::mkdtemp(folder)) return;
        folder_ = folder;
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        // The child's standard output becomes the pipe. execv returns only on failure, and _exit
        // then ends the child without running the exit handlers it inherited.
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            const std::string database = folder_ + "/services.db";
            const char* argv[] = {NS_SERVER_PROGRAM,
                                  "--port",
                                  "0",
                                  "--database",
                                  database.c_str(),
                                  "--business-objects",
                                  NS_EXAMPLE_OBJECTS_LIBRARY,
                                  "--log-level",
                                  "warning",
                                  nullptr};
            ::execv(NS_SERVER_PROGRAM, const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own copy of the write end, so a child that dies early gives
        // fgets an end of file instead of an endless wait.
        output_ = ::fdopen(out[0], "r");
        char line[256];
        if (output_ && std::fgets(line, sizeof line, output_)) {
            const std::string text(line);
            // With start position 0, rfind can match only at the front. "listening on host:5000"
            // yields 5000. Without a colon, npos + 1 wraps to 0, atoi meets a letter and the port
            // stays 0.
            if (text.rfind("listening on ", 0) == 0)
                port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1));
        }
    }
    // The server is stopped and reaped before its folder goes, so the database is not deleted
    // under a running process. The wait has no time limit.
    ~TServerProgram() {
        // The test also keeps the initial -1 away from kill, where it would address every process
        // this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    uint16_t Port() const { return port_; }

private:
    std::string folder_;
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    uint16_t port_ = 0;
};

// Borrowed from main's local object, and set before the benchmarks run. Clients read it for the
// port.
TServerProgram* server = nullptr;

// Sorts the caller's samples in place and picks by truncated index, without interpolation: of 150
// samples, p50 is index 75 and p99 index 148.
void ReportPercentiles(benchmark::State& state, std::vector<double>& samples,
                       const std::string& prefix = "") {
    // A failure in the first iteration leaves no samples, and size() - 1 would then wrap around.
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
    };
    state.counters[prefix + "p50_us"] = at(0.50);
    state.counters[prefix + "p99_us"] = at(0.99);
}

double Micros(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One logged-in request that reads the socket itself, as the updater's requests do.
struct TClient {
    TClient() {
        request.SetOptions(TRequestOptions{doBlockOnRequest});
        request.SetTimeOut(10);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = server->Port();
        request.ConnectProp().UserName = "bench";
        request.SetClientEngine(&engine);
        request.SetConnected(true);
    }
    // SendList as the service calls fill it: "ID", "TYPE", then fill's entries.
    bool Send(const char* type, const std::function<void(TmList&)>& fill = nullptr,
              TmList* reply = nullptr) {
        ns::RecursiveMutexLock guard(request.RequestLock());
        request.SendList->Clear();
        const int32_t id = request.NextRequestID();
        request.SendList->SetInteger("ID", id);
        request.SendList->SetString("TYPE", type);
        if (fill) fill(*request.SendList);
        return request.SendWait(reply, id, request.TimeOut());
    }
    TClientSocketEngine engine;
    TRequest request;
};

void BM_Echo(benchmark::State& state) {
    TClient client;
    TnsParams in;
    in.AddParam("A", Variant("text"));
    TnsParams out;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!client.request.ExecuteBO("Echo", &in, &out)) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break here and in the other benchmarks.
            state.SkipWithError("Echo failed");
            break;
        }
        samples.push_back(Micros(start));
    }
    ReportPercentiles(state, samples);
}

void BM_LockUnlock(benchmark::State& state) {
    TClient client;
    // locks times the first request alone, pairs both together, so a pair's sample includes its
    // lock's sample.
    std::vector<double> locks, pairs;
    // Both requests must carry the same name, so that the unlock frees what the lock took and the
    // next iteration can take it again.
    auto name = [](TmList& list) { list.SetString("DATA", "bench-lock"); };
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool locked = client.Send("LOCK", name);
        const auto middle = Clock::now();
        if (!locked || !client.Send("UNLOCK", name)) {
            state.SkipWithError("Lock or Unlock failed");
            break;
        }
        locks.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        pairs.push_back(Micros(start));
    }
    // The prefix keeps the two sets of counters apart; without it the second call would overwrite
    // the first one's values.
    ReportPercentiles(state, locks, "lock_");
    ReportPercentiles(state, pairs);
}

// Shared by the single-client and the eight-client benchmark, so both ask for the same number from
// the same counter.
void UniqueIdEntries(TmList& list) {
    list.SetString("FIELD", "bench");
    list.SetInteger("IDINC", 1);
}

void BM_GetUniqueID(benchmark::State& state) {
    TClient client;
    TmList reply;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        // A reply that arrives without a positive number counts as a failure too.
        if (!client.Send("UNIQUEID", UniqueIdEntries, &reply) || reply.GetInt64("DATA") <= 0) {
            state.SkipWithError("GetUniqueID failed");
            break;
        }
        samples.push_back(Micros(start));
    }
    ReportPercentiles(state, samples);
}

void BM_KvPutInTransaction(benchmark::State& state) {
    TClient client;
    TnsParams in;
    in.AddParam("KEY", Variant("bench"));
    in.AddParam("VALUE", Variant(int64_t(0)));
    std::vector<double> samples;
    int64_t n = 0;
    for (auto _ : state) {
        // Index 1 is VALUE because it was added second; a change in the order of the AddParam
        // calls must be matched here. The value runs 1, 2, 3 and so on, so each put stores
        // something new under the one key.
        in.Items(1).Value = Variant(++n);
        const auto start = Clock::now();
        // One sample covers three round trips. The chain stops at the first failure, so COMMIT is
        // not sent after a failed put.
        if (!client.Send("STARTTRANSACTION") || !client.request.ExecuteBO("Kv_Put", &in, nullptr) ||
            !client.Send("COMMIT")) {
            state.SkipWithError("transaction failed");
            break;
        }
        samples.push_back(Micros(start));
    }
    ReportPercentiles(state, samples);
}

void BM_GetUniqueIDFromEightClients(benchmark::State& state) {
    for (auto _ : state) {
        const std::optional<double> perSecond = ns::bench::UniqueIdsPerSecond({server->Port()}, 8);
        if (!perSecond) {
            state.SkipWithError("a client failed");
            break;
        }
        state.counters["ids_per_s"] = *perSecond;
    }
}

}  // namespace

// Most of a round trip is spent waiting for another process, so wall time and not this process's
// CPU time decides how long a run lasts.
BENCHMARK(BM_Echo)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LockUnlock)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetUniqueID)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KvPutInTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
// A fixed count, as each iteration already lasts two seconds by itself.
BENCHMARK(BM_GetUniqueIDFromEightClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

int main(int argc, char** argv) {
    ns::InitMainThread();
    // Lives until main returns, so the server outlasts every benchmark, and its destructor also
    // cleans up after a failed start.
    TServerProgram program;
    if (program.Port() == 0) {
        std::fprintf(stderr, "request-server did not start\n");
        return 1;
    }
    server = &program;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#else

// Stands in when the server or the example library is not configured. It returns 0, so such a
// build does not count as a failed run.
int main() {
    std::fprintf(stderr, "built without request-server\n");
    return 0;
}

#endif
