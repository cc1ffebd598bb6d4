/*
 * Finds an installed PostgreSQL, sets up a throwaway cluster in a temporary folder and serves it
 * over a Unix socket in that same folder. Shared gives the process one cluster, either attached to
 * a running server's folder or built by Start, which runs initdb and then StartServer.
 * CreateDatabase then adds databases and returns their URIs. The PostgreSQL tools go through Run,
 * which waits for the program and leaves its output in folder_, where the error messages pick it
 * up. Only a cluster with owned_ set is stopped and deleted by the destructor.
 */
#include "tests/support/PgCluster.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/ChildProcess.h"

namespace ns::test {

namespace {

constexpr const char* kUser = "nstest";
constexpr const char* kServerUser = "postgres";  // the distribution's

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Tail(const std::string& text, size_t length = 2000) {
    return text.size() <= length ? text : text.substr(text.size() - length);
}

}  // namespace

// The paths are compared as text, so with both installed /usr/lib/postgresql/16/bin wins over
// /usr/lib/postgresql/15/bin. A missing folder makes the loop run zero times, and callers take the
// empty result as not installed.
std::string TPgCluster::BinFolder() {
    std::error_code ignored;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string bin = entry.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb", ignored) &&
            std::filesystem::exists(bin + "/pg_ctl", ignored) && bin > best)
            best = bin;
    }
    return best;
}

bool TPgCluster::Run(const std::string& program, const std::vector<std::string>& args,
                     bool asServerUser) const {
    const std::string path = BinFolder() + "/" + program;
    std::vector<std::string> all;
    std::string run = path;
    if (asServerUser && ::geteuid() == 0) {
        // initdb and the server refuse to run as root.
        run = "/usr/sbin/runuser";
        // The "--" ends runuser's own options, so the -D and -U that follow reach the PostgreSQL
        // program.
        all = {"-u", kServerUser, "--", path};
    }
    all.insert(all.end(), args.begin(), args.end());
    const std::string log = folder_ + "/" + program + ".out";
    TChildProcess child(run, all, EnvironmentWith({}), log, log);
    if (!child.Started()) return false;
    const std::optional<int> status = child.WaitFor(std::chrono::seconds(120));
    // No status within 120 seconds, death by a signal and a nonzero exit code all count as
    // failure.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::unique_ptr<TPgCluster> TPgCluster::Start() {
    if (BinFolder().empty()) throw std::runtime_error(SkipReason());
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ns-pg-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder for PostgreSQL");
    // From here on a throw runs the destructor, which removes the folder. The messages below are
    // built before that unwinding, while the logs still exist.
    std::unique_ptr<TPgCluster> cluster(new TPgCluster(pattern, true));
    const std::string& folder = cluster->folder_;
    // mkdtemp opens the folder to its creator alone, so as root it has to be handed to the
    // server's user before initdb runs as that user.
    if (::geteuid() == 0) {
        const std::string owner = std::string(kServerUser) + ":" + kServerUser;
        TChildProcess chown("/bin/chown", {owner, folder}, EnvironmentWith({}), "/dev/null",
                            "/dev/null");
        chown.WaitFor(std::chrono::seconds(10));
    }
    if (!cluster->Run("initdb",
                      {"-D", folder + "/data", "-U", kUser, "--auth=trust", "--locale=C", "-E",
                       "UTF8", "--no-sync"},
                      true))
        throw std::runtime_error("initdb failed: " + Tail(ReadFile(folder + "/initdb.out")));
    if (!cluster->StartServer())
        throw std::runtime_error("PostgreSQL did not start: " +
                                 Tail(ReadFile(folder + "/server.log")));
    return cluster;
}

std::unique_ptr<TPgCluster> TPgCluster::Attach(const std::string& folder) {
    // The server names its socket file after its port, 5432 by default; the file stands for a
    // server listening in this folder. The result is not owned, so dropping it leaves that server
    // running.
    if (folder.empty() || !std::filesystem::exists(folder + "/.s.PGSQL.5432")) return nullptr;
    return std::unique_ptr<TPgCluster>(new TPgCluster(folder, false));
}

TPgCluster::~TPgCluster() {
    if (owned_) Destroy();
}

bool TPgCluster::StartServer() {
    // Only the socket in the folder: no TCP port that tests running side by side could
    // contend for. No syncs: the data must outlive the server's own stops, not power cuts.
    return Run("pg_ctl",
               {"-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w", "-t", "60", "-o",
                "-c listen_addresses='' -k " + folder_ +
                    " -c fsync=off -c synchronous_commit=off -c max_connections=500"
                    " -c shared_buffers=32MB",
                "start"},
               true);
}

bool TPgCluster::StopServer() {
    // Immediate mode skips the shutdown checkpoint, so the next StartServer goes through crash
    // recovery. Destroy uses fast mode instead.
    return Run("pg_ctl", {"-D", folder_ + "/data", "-m", "immediate", "-w", "stop"}, true);
}

void TPgCluster::Destroy() {
    // The server has to stop before its files go. The result is ignored so that the folder is
    // removed even when no server was running.
    Run("pg_ctl", {"-D", folder_ + "/data", "-m", "fast", "-w", "stop"}, true);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    owned_ = false;
}

std::string TPgCluster::Uri(const std::string& database) const {
    return std::string("postgresql://") + kUser + "@/" + database + "?host=" + folder_;
}

std::string TPgCluster::CreateDatabase() {
    // The process id keeps names apart when several test processes share one cluster, and the
    // counter does so within one: t4711_1, then t4711_2.
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    if (!Run("createdb", {"-h", folder_, "-U", kUser, name}, false))
        throw std::runtime_error("createdb failed: " + ReadFile(folder_ + "/createdb.out"));
    return Uri(name);
}

std::string TPgCluster::SkipReason() {
    if (BinFolder().empty())
        return "PostgreSQL is not installed: scripts/install-deps.sh build installs it";
    return "the tests' PostgreSQL cluster did not start";
}

TPgCluster* TPgCluster::Shared() {
    static std::unique_ptr<TPgCluster> cluster;
    static bool tried = false;
    if (tried) return cluster.get();
    // Set before the attempt, so a failure is remembered too: later calls get null at once instead
    // of waiting for another start.
    tried = true;
    if (BinFolder().empty()) return nullptr;
    if (const char* file = std::getenv("NS_TEST_PG_CLUSTER"); file && *file) {
        std::string folder = ReadFile(file);
        while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' '))
            folder.pop_back();
        // A folder without a socket file gives null here, and the process falls back to a cluster
        // of its own.
        cluster = Attach(folder);
        if (cluster) return cluster.get();
    }
    try {
        cluster = Start();
    } catch (const std::exception&) {
        cluster.reset();
    }
    return cluster.get();
}

}  // namespace ns::test
