#pragma once
// A PostgreSQL server of the tests' own: initdb and pg_ctl into a fresh temporary folder,
// listening on a Unix socket in that folder only (no TCP port), trusting local logins. Run
// as root, the server runs as the system's "postgres" user, which owns the folder.
//
// One cluster serves a whole test program: under ctest a setup test starts it
// (pg_test_cluster start FILE, which writes the folder's path to FILE), the program's tests
// find it through NS_TEST_PG_CLUSTER=FILE, and a cleanup test stops it. A program run
// by hand without that variable starts a cluster of its own at the first Shared() and
// stops it when it exits.
#include <memory>
#include <string>
#include <vector>

namespace ns::test {

class TPgCluster {
public:
    // The program's cluster, started when needed; nullptr when PostgreSQL is not installed
    // or would not start (SkipReason says why).
    static TPgCluster* Shared();
    static std::string SkipReason();

    // Starts a new cluster in a new folder; raises std::runtime_error with the log's tail.
    static std::unique_ptr<TPgCluster> Start();
    // The cluster in folder, started by another process; nullptr when it is not running.
    static std::unique_ptr<TPgCluster> Attach(const std::string& folder);
    // Stops the server (when this object started it) and removes the folder.
    ~TPgCluster();
    TPgCluster(const TPgCluster&) = delete;
    TPgCluster& operator=(const TPgCluster&) = delete;

    const std::string& Folder() const { return folder_; }
    // A URI for database (libpq's form, the socket folder as host).
    std::string Uri(const std::string& database) const;
    // Creates a fresh database and returns its URI.
    std::string CreateDatabase();
    // Stops the server at once ("immediate": as if its machine lost power, but the data
    // stays) or starts it again; false when pg_ctl failed.
    bool StopServer();
    bool StartServer();
    // Stops it and lets go of the folder (the setup test's cleanup).
    void Destroy();
    // Leaves the server running when this object goes (the setup test's start).
    void Release() { owned_ = false; }

    // The folder PostgreSQL's programs live in, or empty when it is not installed.
    static std::string BinFolder();

private:
    explicit TPgCluster(std::string folder, bool owned)
        : folder_(std::move(folder)), owned_(owned) {}
    // Runs one of PostgreSQL's programs, as "postgres" when this process is root; its
    // output goes to the folder's log. True when it exited 0.
    bool Run(const std::string& program, const std::vector<std::string>& args,
             bool asServerUser) const;

    std::string folder_;
    bool owned_;
    int databases_ = 0;
};

}  // namespace ns::test
