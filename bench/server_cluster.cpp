// request-server as a cluster on PostgreSQL beside the single server on SQLite, in one run:
// LOCK+UNLOCK round trips of one client (p50_us, p99_us, lock_p50_us) on each, and the
// UNIQUEID numbers per second that 8 clients get, spread over 3 instances on PostgreSQL and
// all on the one SQLite server (ids_per_s). Besides, the lock statements alone on a
// connection of the benchmark's own: the floor under the lock figures on PostgreSQL. The
// PostgreSQL server is the benchmark's own (tests/support/PgCluster.h); without PostgreSQL
// the benchmark says how to get it.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/RawLink.h"
#include "bench/UniqueIdLoad.h"
#include "server/PgConnection.h"
#include "server/PgLockStatements.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

#ifdef NS_SERVER_PROGRAM

namespace {

using Clock = std::chrono::steady_clock;
using namespace ns;
using ns::bench::LogIn;
using ns::bench::TRawLink;
using ns::bench::TRequestFrame;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One server program on a free port, its output in folder.
class TInstance {
public:
    TInstance(const std::string& folder, const std::string& database, const std::string& name) {
        const std::string out = folder + "/" + name + ".out";
        process_ = std::make_unique<test::TChildProcess>(
            NS_SERVER_PROGRAM,
            std::vector<std::string>{"--port", "0", "--database", database, "--instance", name,
                                     "--log-level", "warning"},
            test::EnvironmentWith({}), out, folder + "/" + name + ".err");
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            const std::string text = ReadWhole(out);
            const auto end = text.find('\n');
            if (text.rfind("listening on ", 0) == 0 && end != std::string::npos)
                port_ = static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':', end) + 1)));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TInstance() {
        if (process_->Started()) {
            ::kill(process_->Pid(), SIGTERM);
            process_->WaitFor(std::chrono::seconds(10));
        }
    }
    uint16_t Port() const { return port_; }

private:
    std::unique_ptr<test::TChildProcess> process_;
    uint16_t port_ = 0;
};

std::unique_ptr<test::TPgCluster> postgres;
std::vector<std::unique_ptr<TInstance>> cluster;  // 3 instances on PostgreSQL
std::unique_ptr<TInstance> single;                // the server on SQLite
std::string folder;
std::string clusterDatabase;  // the instances' URI

std::vector<uint16_t> Ports(int64_t onPostgres) {
    if (!onPostgres) return {single->Port()};
    std::vector<uint16_t> ports;
    for (const auto& instance : cluster) ports.push_back(instance->Port());
    return ports;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& samples,
                       const std::string& prefix = "") {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
    };
    state.counters[prefix + "p50_us"] = at(0.50);
    state.counters[prefix + "p99_us"] = at(0.99);
}

// Argument: 0 SQLite, 1 PostgreSQL.
void BM_LockUnlock(benchmark::State& state) {
    TRawLink link(Ports(state.range(0)).front());
    if (!LogIn(link, "bench")) {
        state.SkipWithError("login failed");
        return;
    }
    TRequestFrame lock([](TmList& list) {
        list.SetString("TYPE", "LOCK");
        list.SetString("DATA", "bench-lock");
    });
    TRequestFrame unlock([](TmList& list) {
        list.SetString("TYPE", "UNLOCK");
        list.SetString("DATA", "bench-lock");
    });
    TmList reply;
    std::vector<double> locks, pairs;
    int32_t id = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool locked =
            link.Exchange(lock.With(++id), lock.Size(), reply) && reply.GetBoolean("RESULT");
        const auto middle = Clock::now();
        if (!locked || !link.Exchange(unlock.With(++id), unlock.Size(), reply) ||
            !reply.GetBoolean("RESULT")) {
            state.SkipWithError("Lock or Unlock failed");
            break;
        }
        locks.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        pairs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportPercentiles(state, locks, "lock_");
    ReportPercentiles(state, pairs);
}

// The lock and unlock statements alone, on one connection used as a network thread's link
// uses its own: the floor under BM_LockUnlock on PostgreSQL. Arguments: microseconds the
// connection stays idle before each statement, outside the measure (0: back to back; 50:
// about one client round trip, as between a client's requests, which lets the database's
// server process fall asleep); and 0 for the server's statements or 1 for a plain INSERT
// and DELETE on a table with no bounds to keep, the least a lock in PostgreSQL can cost.
void BM_LockStatementsAlone(benchmark::State& state) {
    TPgSettings settings;
    settings.Uri = clusterDatabase;
    settings.ApplicationName = "bench statements";
    TPgConnection connection(settings);
    const int64_t instance = connection.Exec("SELECT min(id) FROM ns_instances").Integer(0, 0);
    for (const auto& [name, sql] : PgLockStatementTexts()) connection.Prepare(name, sql);
    connection.Exec(
        "CREATE TABLE IF NOT EXISTS bench_plain_locks (name bytea PRIMARY KEY, owner bytea NOT "
        "NULL, instance bigint, expires_at timestamptz)");
    connection.Prepare("bench_plain_lock",
                       "INSERT INTO bench_plain_locks VALUES ($1, $2, $3, NULL) RETURNING 0");
    connection.Prepare("bench_plain_unlock",
                       "DELETE FROM bench_plain_locks WHERE name = $1 AND owner = $2");
    connection.SetNonBlocking();
    const auto idle = std::chrono::microseconds(state.range(0));
    const auto run = [&](const TPgStatement& statement) {
        const auto until = Clock::now() + idle;
        while (Clock::now() < until) {
        }
        const auto start = Clock::now();
        connection.SendPrepared(statement.Name, statement.Args);
        while (!connection.Flush()) {
        }
        while (!connection.AnswerArrived()) {
        }
        statement.Read(connection.TakeAnswer());
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    TPgStatement lock = PgLockStatement("bench-alone", "session alone", instance, 0, {});
    TPgStatement unlock = PgUnlockStatement("bench-alone", "session alone");
    if (state.range(1)) {
        lock.Name = "bench_plain_lock";
        lock.Args.resize(3);
        unlock.Name = "bench_plain_unlock";
    }
    std::vector<double> locks, pairs;
    for (auto _ : state) {
        const double locked = run(lock);
        locks.push_back(locked);
        pairs.push_back(locked + run(unlock));
    }
    ReportPercentiles(state, locks, "lock_");
    ReportPercentiles(state, pairs);
}

void BM_UniqueIdsFromEightClients(benchmark::State& state) {
    const std::vector<uint16_t> ports = Ports(state.range(0));
    for (auto _ : state) {
        const std::optional<double> perSecond = ns::bench::UniqueIdsPerSecond(ports, 8);
        if (!perSecond) {
            state.SkipWithError("a client failed");
            break;
        }
        state.counters["ids_per_s"] = *perSecond;
    }
}

}  // namespace

BENCHMARK(BM_LockUnlock)
    ->ArgName("postgresql")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_LockStatementsAlone)
    ->ArgNames({"idle_us", "plain"})
    ->ArgsProduct({{0, 50}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_UniqueIdsFromEightClients)
    ->ArgName("postgresql")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

int main(int argc, char** argv) {
    if (test::TPgCluster::BinFolder().empty()) {
        std::fprintf(stderr, "%s\n", test::TPgCluster::SkipReason().c_str());
        return 0;
    }
    try {
        postgres = test::TPgCluster::Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    folder = postgres->Folder();
    const std::string database = postgres->CreateDatabase();
    clusterDatabase = database;
    for (int i = 0; i < 3; ++i)
        cluster.push_back(
            std::make_unique<TInstance>(folder, database, "bench" + std::to_string(i)));
    single = std::make_unique<TInstance>(folder, folder + "/single.db", "single");
    for (const auto& instance : cluster)
        if (instance->Port() == 0 || single->Port() == 0) {
            std::fprintf(stderr, "request-server did not start (logs in %s)\n", folder.c_str());
            return 1;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    single.reset();
    cluster.clear();
    postgres.reset();
    return 0;
}

#else

int main() {
    std::fprintf(stderr, "built without request-server\n");
    return 0;
}

#endif
