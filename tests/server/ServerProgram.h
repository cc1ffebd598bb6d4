#pragma once
// The request-server program run as a child on a free loopback port, for the tests and the
// benchmarks that need the real process: its resident size and descriptors can be read.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ns::test {

class TServerProgram {
public:
    // Starts program with "--port 0" and args; openFileLimit above 0 lowers the child's
    // RLIMIT_NOFILE; the child's stderr goes to errorFile (empty: inherited).
    TServerProgram(const std::string& program, const std::vector<std::string>& args,
                   int openFileLimit = 0, const std::string& errorFile = {});
    // Stops it with SIGTERM, or SIGKILL when it does not end within a few seconds.
    ~TServerProgram();
    TServerProgram(const TServerProgram&) = delete;
    TServerProgram& operator=(const TServerProgram&) = delete;

    // 0 when the program did not announce a port (it did not start).
    uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // The first line it printed.
    const std::string& FirstLine() const { return firstLine_; }
    int64_t ResidentKiB() const;
    int OpenDescriptors() const;
    void Signal(int signal) const;
    // SIGTERM and a bounded wait; returns the exit code, or -1.
    int Stop();

private:
    std::unique_ptr<TProcess> process_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string firstLine_;
};

// The resident size of process pid in KiB, or -1.
int64_t ResidentKiBOf(pid_t pid);

// The largest resident size of process pid, sampled on a thread of its own until destroyed.
class TResidentPeak {
public:
    explicit TResidentPeak(pid_t pid);
    ~TResidentPeak();
    TResidentPeak(const TResidentPeak&) = delete;
    TResidentPeak& operator=(const TResidentPeak&) = delete;
    int64_t Peak() const { return peak_.load(); }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_{0};
    std::thread thread_;
};

}  // namespace ns::test
