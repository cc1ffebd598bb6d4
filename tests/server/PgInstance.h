#pragma once
// The request-server program as one instance of a cluster on the tests' PostgreSQL: started
// on a free port with its output in files of a folder, stopped or killed by the test.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

#ifdef NS_SERVER_PROGRAM

// Skips the test where PostgreSQL is not installed, saying how to get it.
#define NS_REQUIRE_POSTGRESQL(cluster)                                  \
    ::ns::test::TPgCluster* cluster = ::ns::test::TPgCluster::Shared(); \
    if (!cluster) GTEST_SKIP() << ::ns::test::TPgCluster::SkipReason()

namespace ns::test {

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program to its end (bounded): its exit status, stdout and stderr.
struct TProgramRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

inline TProgramRun RunProgram(const std::vector<std::string>& args) {
    TTempFolder folder;
    TChildProcess child(NS_SERVER_PROGRAM, args, EnvironmentWith({}), folder.PathOf("out"),
                        folder.PathOf("err"));
    TProgramRun run;
    const std::optional<int> status = child.WaitFor(std::chrono::seconds(30));
    if (status && WIFEXITED(*status)) run.Status = WEXITSTATUS(*status);
    run.Out = ReadWhole(folder.PathOf("out"));
    run.Err = ReadWhole(folder.PathOf("err"));
    return run;
}

class TPgInstance {
public:
    TPgInstance(const std::string& uri, const std::string& name,
                const std::vector<std::string>& more = {})
        : uri_(uri), name_(name), more_(more) {
        Start();
    }

    // Starts (again); Port() is 0 when it did not announce one within a few seconds.
    void Start() {
        std::vector<std::string> args{
            "--port",    "0", "--database",         uri_, "--instance", name_,
            "--threads", "2", "--login-fail-delay", "0"};
        args.insert(args.end(), more_.begin(), more_.end());
        ++runs_;
        out_ = folder_.PathOf("out" + std::to_string(runs_));
        err_ = folder_.PathOf("err" + std::to_string(runs_));
        process_ = std::make_unique<TChildProcess>(NS_SERVER_PROGRAM, args, EnvironmentWith({}),
                                                   out_, err_);
        port_ = 0;
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            const std::string text = ReadWhole(out_);
            const auto line = text.find("listening on ");
            const auto end = text.find('\n', line);
            if (line != std::string::npos && end != std::string::npos) {
                const auto colon = text.rfind(':', end);
                port_ = static_cast<uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
                break;
            }
            if (process_->WaitFor(std::chrono::milliseconds(0))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Kill() {
        if (process_ && process_->Started()) {
            ::kill(process_->Pid(), SIGKILL);
            process_->WaitFor(std::chrono::seconds(10));
        }
    }
    // SIGTERM and a bounded wait; the exit status or -1.
    int Stop() {
        if (!process_ || !process_->Started()) return -1;
        ::kill(process_->Pid(), SIGTERM);
        const std::optional<int> status = process_->WaitFor(std::chrono::seconds(10));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    uint16_t Port() const { return port_; }
    std::string Log() const { return ReadWhole(err_); }

private:
    TTempFolder folder_;
    std::string uri_;
    std::string name_;
    std::vector<std::string> more_;
    std::unique_ptr<TChildProcess> process_;
    std::string out_;
    std::string err_;
    int runs_ = 0;
    uint16_t port_ = 0;
};

}  // namespace ns::test

#endif
