/*
 * Runs a server program as a child process and reads its memory and descriptor use from /proc. The
 * port comes from the child's first output line, and stays 0 if that line has another form. A
 * positive pid_ marks a child that may be signalled or measured; Stop resets it. The peak sampler
 * is independent of this and polls any process id on its own thread.
 */
#include "tests/server/ServerProgram.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ns::test {

TServerProgram::TServerProgram(const std::string& program, const std::vector<std::string>& args,
                               int openFileLimit, const std::string& errorFile) {
    std::vector<std::string> all{"--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    TProcessOptions options;
    options.Output = TRedirect::Pipe();
    if (!errorFile.empty()) options.Errors = TRedirect::AppendFile(errorFile);
    options.OpenFileLimit = openFileLimit;
    process_ = std::make_unique<TProcess>(program, all, options);
    if (!process_->Started()) return;
    pid_ = process_->Pid();
    firstLine_ = process_->ReadLine();
    const auto colon = firstLine_.rfind(':');
    if (firstLine_.rfind("listening on ", 0) == 0 && colon != std::string::npos)
        port_ = static_cast<uint16_t>(std::atoi(firstLine_.c_str() + colon + 1));
}

TServerProgram::~TServerProgram() {
    Stop();
}

int64_t ResidentKiBOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// The thread starts in the initialiser list and uses stop_ and peak_ at once, so thread_ must stay
// the last member declared.
TResidentPeak::TResidentPeak(pid_t pid)
    : pid_(pid), thread_([this] {
          while (!stop_) {
              const int64_t now = ResidentKiBOf(pid_);
              if (now > peak_) peak_ = now;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
      }) {}

TResidentPeak::~TResidentPeak() {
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
    if (pid_ > 0) process_->Signal(signal);
}

int TServerProgram::Stop() {
    if (pid_ <= 0) return -1;
    process_->Signal(SIGTERM);
    std::optional<int> status = process_->WaitFor(std::chrono::seconds(5));
    // Cleared so that a second call, such as the destructor's after an explicit Stop, returns -1
    // without signalling again.
    pid_ = -1;
    if (!status) {
        process_->Kill();
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace ns::test
