// The work models under pushes from a real request-server (run through
// bench/work_models.sh, which starts the server and passes its port in NS_BENCH_PORT):
//   SmallPushes/<model>: PUSHES (100000) broadcasts of a few bytes each, sent by a second
//     client without waiting; throughput (pushes/s from the first receipt to the last
//     handler) and p50/p99 from receipt (the receiving thread) to the handler's start.
//   QueuedPushes/<model>: the same pushes, all held by the server before the receiver reads
//     any (its socket's read event is detached until the pusher has every reply and the
//     server's deliveries have run): the receiver, not the pusher, sets the pace, so the
//     figure is what the model itself gets through. Reported with its ratio to the latest
//     SingleSession figure, with receipt_share (how much of the run the receiving thread
//     took to read every push) and receiver_cpu_share (its CPU time over that span).
//   SlowHandler/<model>: 64 pushes whose handler sleeps 10 ms, ThreadCount 4.
//   HandOff/<model> and HandOff/BareConditionVariable: one item thrown to an idle worker and
//     its handler signalling back, p50 of the round trip, against two threads doing the same
//     with a mutex and a condition variable. No server needed.
// Goals: tmThreadPooling's slow-handler time at most 0.3x tmSingleThread's; no model below
// 80% of tmSingleSession's small-push throughput; hand-off p50 under 20 us.
// Single runs of the push cases swing by a factor of two on a small shared machine; compare
// medians of interleaved repetitions:
//   bench/work_models.sh build --benchmark_filter='Pushes' --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoding/StreamPool.h"
#include "platform/MainLoop.h"
#include "request/Request.h"
#include "transport/ClientSocketEngine.h"
#include "work/ItemedThread.h"
#include "work/PooledWork.h"
#include "work/SingleWork.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : def;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>((v.size() - 1) * p)];
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Notes the time each packet reaches the receiving thread, in arrival order: the k-th
// packet of the receiver is push number k (nothing else is sent to it).
class TStampingRequest : public ns::TRequest {
public:
    bool TakeAwaitedReply(std::unique_ptr<ns::TObject>& payload, ns::Variant& data) override {
        const size_t k = received.fetch_add(1);
        if (k < receipts.size()) receipts[k] = Clock::now();
        if (k == 0) cpuAtFirst = ThreadCpuSeconds();
        if (k + 1 == receipts.size()) cpuAtLast = ThreadCpuSeconds();
        return ns::TRequest::TakeAwaitedReply(payload, data);
    }
    std::vector<Clock::time_point> receipts;
    std::atomic<size_t> received{0};
    // The receiving thread's CPU time at the first and the last push.
    double cpuAtFirst = 0, cpuAtLast = 0;
};

struct TLink {
    explicit TLink(int port, const std::string& user, ns::TRequest& r) : request(r) {
        request.SetTimeOut(30);
        // No pause between pieces: the pushes are to come as fast as the link carries them.
        request.SetBulkPacketSize(0);
        request.ConnectProp().Host = "127.0.0.1";
        request.ConnectProp().Port = static_cast<uint32_t>(port);
        request.ConnectProp().UserName = user;
        request.SetClientEngine(&engine);
    }
    ns::TClientSocketEngine engine;
    ns::TRequest& request;
};

const ns::TnsThreadModel kModelOf[] = {ns::tmSingleSession, ns::tmSingleThread, ns::tmSemiPooling,
                                       ns::tmThreadPooling};
const char* const kModelName[] = {"SingleSession", "SingleThread", "SemiPooling", "ThreadPooling"};

// The server replies to a push once it has handed its delivery to the receiver's strand; a
// delivery is a post of a few bytes, so this long after the last reply every one has run.
constexpr std::chrono::milliseconds kDeliverySettle{300};

struct TRunResult {
    double seconds = 0;  // first receipt to the last handler's end
    // First to last receipt, and the receiving thread's CPU time over it.
    double receiptSeconds = 0;
    double receiverCpuSeconds = 0;
    std::vector<double> latencies;  // receipt to handler start, per push (us)
};

// Pushes count broadcasts through the server to a receiver using model; handler runs for
// each. With queued, the receiver reads nothing until the server holds them all. Returns
// false (with the reason in state) when something failed.
bool RunPushes(benchmark::State& state, ns::TnsThreadModel model, int threadCount, int count,
               const std::function<void()>& work, TRunResult& result, bool queued = false) {
    const int port = EnvInt("NS_BENCH_PORT", 0);
    if (port == 0) {
        state.SkipWithError("NS_BENCH_PORT not set: run bench/work_models.sh");
        return false;
    }
    TStampingRequest receiverRequest;
    receiverRequest.receipts.resize(static_cast<size_t>(count));
    TLink receiver(port, "receiver", receiverRequest);
    TStampingRequest pusherRequest;  // counts its replies; stamps nothing
    TLink pusher(port, "pusher", pusherRequest);
    receiverRequest.SetThreadCount(threadCount);
    receiverRequest.SetThreadModel(model);

    std::vector<Clock::time_point> starts(static_cast<size_t>(count));
    std::atomic<int> done{0};
    std::atomic<int64_t> lastDone{0};
    receiverRequest.OnReceiveMsg = [&](ns::TSocketRequest&, ns::TNSThread*, const std::string&,
                                       int32_t, const std::string&, const ns::Variant& data,
                                       const ns::Variant&) {
        const auto now = Clock::now();
        const int k = std::atoi(data.AsString().c_str());
        if (k >= 0 && k < count) starts[static_cast<size_t>(k)] = now;
        if (work) work();
        lastDone = Clock::now().time_since_epoch().count();
        ++done;
    };
    receiverRequest.SetConnected(true);
    pusherRequest.SetConnected(true);
    if (!receiverRequest.Connected() || !pusherRequest.Connected()) {
        state.SkipWithError("cannot connect");
        return false;
    }
    receiverRequest.received = 0;  // the login's reply came first
    pusherRequest.received = 0;
    // The main loop still reads the pusher's replies (without them the server would stop
    // reading the pusher), but not the receiver's pushes.
    ns::TClientSocket* receiverSocket = receiver.engine.GetSocket();
    if (queued) receiverSocket->DetachReadEvent();
    // Sent without waiting for the replies, from a thread of its own.
    std::thread sending([&] {
        // Made as the request makes its own lists, so it is saved the way the server reads.
        ns::TmListPtr list = ns::NewMessageList(&pusherRequest);
        for (int k = 0; k < count; ++k) {
            list->Clear();
            list->SetInteger("ID", pusherRequest.NextRequestID());
            list->SetString("COMMAND", "p");
            list->SetString("TYPE", "CLIENTMSG");
            // As a variant, as SendClientMsg writes it: the server reads DATA as one.
            list->SetVariant("DATA", ns::Variant(std::to_string(k)));
            pusherRequest.SendPacket(*list);
        }
    });
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    if (queued) {
        auto replied = [&] { return pusherRequest.received.load() >= static_cast<size_t>(count); };
        while (!replied() && Clock::now() < deadline) ns::PumpWait(20, 1, replied);
        ns::PumpWait(static_cast<int>(kDeliverySettle.count()), 1);
        if (!replied() || receiverRequest.received.load() != 0) {
            sending.join();
            receiverRequest.SetConnected(false);
            pusherRequest.SetConnected(false);
            state.SkipWithError("the server did not take every push before the receiver read");
            return false;
        }
        receiverSocket->AttachReadEvent();
    }
    while (done.load() < count && Clock::now() < deadline)
        ns::PumpWait(20, 1, [&] { return done.load() >= count; });
    sending.join();
    const int handled = done.load();
    receiverRequest.SetConnected(false);
    pusherRequest.SetConnected(false);
    if (handled < count) {
        state.SkipWithError("not every push was handled within 120 s");
        return false;
    }
    const Clock::time_point first = receiverRequest.receipts[0];
    const Clock::time_point last{Clock::duration(lastDone.load())};
    result.seconds = std::chrono::duration<double>(last - first).count();
    result.receiptSeconds =
        std::chrono::duration<double>(receiverRequest.receipts.back() - first).count();
    result.receiverCpuSeconds = receiverRequest.cpuAtLast - receiverRequest.cpuAtFirst;
    result.latencies.clear();
    for (int k = 0; k < count; ++k)
        result.latencies.push_back(
            Micros(starts[static_cast<size_t>(k)] - receiverRequest.receipts[k]));
    return true;
}

void BM_SmallPushes(benchmark::State& state) {
    ns::InitMainThread();
    const int count = EnvInt("PUSHES", 100000);
    const auto model = kModelOf[state.range(0)];
    // The latest tmSingleSession run: with repetitions interleaved, each run is compared with
    // the one nearest before it, so that the machine's drift cancels out.
    static double singleSessionRate = 0;
    for (auto _ : state) {
        TRunResult run;
        if (!RunPushes(state, model, 4, count, nullptr, run)) return;
        state.SetIterationTime(run.seconds);
        const double rate = count / run.seconds;
        if (model == ns::tmSingleSession) singleSessionRate = rate;
        state.counters["pushes_per_s"] = rate;
        if (singleSessionRate > 0) state.counters["vs_single_session"] = rate / singleSessionRate;
        state.counters["p50_us"] = Percentile(run.latencies, 0.50);
        state.counters["p99_us"] = Percentile(run.latencies, 0.99);
    }
    state.SetLabel(kModelName[state.range(0)]);
}

// The same pushes, all waiting at the server before the receiver reads: the receiving
// thread and the model's workers set the pace.
void BM_QueuedPushes(benchmark::State& state) {
    ns::InitMainThread();
    const int count = EnvInt("PUSHES", 100000);
    const auto model = kModelOf[state.range(0)];
    // The latest tmSingleSession run: with repetitions interleaved, each run is compared with
    // the one nearest before it, so that the machine's drift cancels out.
    static double singleSessionRate = 0;
    for (auto _ : state) {
        TRunResult run;
        if (!RunPushes(state, model, 4, count, nullptr, run, true)) return;
        state.SetIterationTime(run.seconds);
        const double rate = count / run.seconds;
        if (model == ns::tmSingleSession) singleSessionRate = rate;
        state.counters["pushes_per_s"] = rate;
        if (singleSessionRate > 0) state.counters["vs_single_session"] = rate / singleSessionRate;
        // Near 1: the receiving thread set the pace, not the model's workers.
        state.counters["receipt_share"] = run.receiptSeconds / run.seconds;
        // Below 1: the receiving thread waited for a core while it had pushes to read.
        state.counters["receiver_cpu_share"] = run.receiverCpuSeconds / run.receiptSeconds;
    }
    state.SetLabel(kModelName[state.range(0)]);
}

void BM_SlowHandler(benchmark::State& state) {
    ns::InitMainThread();
    const auto model = kModelOf[state.range(0)];
    for (auto _ : state) {
        TRunResult run;
        auto sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
        if (!RunPushes(state, model, 4, 64, sleep, run)) return;
        state.SetIterationTime(run.seconds);
        state.counters["total_ms"] = run.seconds * 1000;
    }
    state.SetLabel(kModelName[state.range(0)]);
}

// One item at a time to an idle worker, and the handler's signal back.
void BM_HandOff(benchmark::State& state) {
    ns::InitMainThread();
    constexpr int kRounds = 20000;
    std::unique_ptr<ns::TThreadedWork> model;
    switch (state.range(0)) {
        case 1: {
            auto m = std::make_unique<ns::TSingleWork>();
            m->StartWork();
            model = std::move(m);
            break;
        }
        case 2:
            model = std::make_unique<ns::TItemedThread>(4);
            break;
        case 3: {
            auto m = std::make_unique<ns::TPooledWork>();
            m->SetThreadCount(4);
            m->StartWork();
            model = std::move(m);
            break;
        }
        default:
            state.SkipWithError("no such model");
            return;
    }
    std::mutex lock;
    std::condition_variable back;
    bool returned = false;
    std::vector<double> trips;
    trips.reserve(kRounds);
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            const auto start = Clock::now();
            auto signal = [&] {
                std::lock_guard<std::mutex> guard(lock);
                returned = true;
                back.notify_one();
            };
            model->ThrowWork(
                0, ns::Variant(std::string()),
                [&](ns::TNSThread*, ns::Variant&, ns::TObject*) { signal(); }, nullptr);
            std::unique_lock<std::mutex> wait(lock);
            back.wait(wait, [&] { return returned; });
            returned = false;
            trips.push_back(Micros(Clock::now() - start));
        }
    }
    state.counters["p50_us"] = Percentile(trips, 0.50);
    state.counters["p99_us"] = Percentile(trips, 0.99);
    state.SetLabel(kModelName[state.range(0)]);
}

// Two threads handing one item over and back with a mutex and a condition variable.
void BM_HandOffBareConditionVariable(benchmark::State& state) {
    constexpr int kRounds = 20000;
    std::mutex lock;
    std::condition_variable there, back;
    bool pending = false, returned = false, stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            there.wait(guard, [&] { return pending || stop; });
            if (stop) return;
            pending = false;
            returned = true;
            back.notify_one();
        }
    });
    std::vector<double> trips;
    trips.reserve(kRounds);
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            const auto start = Clock::now();
            std::unique_lock<std::mutex> guard(lock);
            pending = true;
            there.notify_one();
            back.wait(guard, [&] { return returned; });
            returned = false;
            trips.push_back(Micros(Clock::now() - start));
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        there.notify_one();
    }
    worker.join();
    state.counters["p50_us"] = Percentile(trips, 0.50);
    state.counters["p99_us"] = Percentile(trips, 0.99);
}

BENCHMARK(BM_SmallPushes)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedPushes)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowHandler)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOff)->DenseRange(1, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOffBareConditionVariable)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
