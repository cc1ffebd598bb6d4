/*
 * Runs a server executable as a child process and lets a test measure, signal and stop it. The
 * constructor waits for the child's first output line and takes the port from it. Stop ends and
 * reaps the child, after which signals are dropped and memory reads give -1. A separate sampler
 * polls a process's resident size on its own thread until it is destroyed.
 */
#include "tests/server/ServerProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ns::test {

TServerProgram::TServerProgram(const std::string& program, const std::vector<std::string>& args,
                               int openFileLimit, const std::string& errorFile) {
    std::vector<std::string> all{program, "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Both ends close on exec; the child's dup2 copy on standard output does not inherit the flag
    // and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (!errorFile.empty()) {
            const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) ::dup2(err, STDERR_FILENO);
        }
        // Set after the fork, so the limit binds only the child.
        if (openFileLimit > 0) {
            const rlimit limit{rlim_t(openFileLimit), rlim_t(openFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        return;
    }
    output_ = ::fdopen(out[0], "r");
    char line[512];
    // The parent's write end is closed by now, so a child that dies silently gives end of file,
    // not a hang.
    if (output_ && std::fgets(line, sizeof line, output_)) {
        firstLine_ = line;
        // The port follows the last colon: "listening on host:4321" gives 4321.
        const auto colon = firstLine_.rfind(':');
        if (firstLine_.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = static_cast<uint16_t>(std::atoi(firstLine_.c_str() + colon + 1));
    }
}

TServerProgram::~TServerProgram() {
    Stop();
    if (output_) std::fclose(output_);
}

int64_t ResidentKiBOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

TResidentPeak::TResidentPeak(pid_t pid)
    : pid_(pid), thread_([this] {
          while (!stop_) {
              const int64_t now = ResidentKiBOf(pid_);
              if (now > peak_) peak_ = now;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
      }) {}

TResidentPeak::~TResidentPeak() {
    // The join may take about 50 ms, one sampling pause.
    stop_ = true;
    thread_.join();
}

int64_t TServerProgram::ResidentKiB() const {
    return pid_ > 0 ? ResidentKiBOf(pid_) : -1;
}

int TServerProgram::OpenDescriptors() const {
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

void TServerProgram::Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

// Allows five seconds after SIGTERM, then kills. Returns the exit code, or -1 if a signal ended
// the child or it was already stopped.
int TServerProgram::Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ns::test
