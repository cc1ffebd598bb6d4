/*
 * Starts a child with fork and exec, joins its standard streams to files, pipes or a terminal, and
 * collects its end through waitpid. The constructor prepares all memory and pipes before the fork,
 * so that the child only makes system calls until exec. The parent keeps the far pipe ends for
 * feeding and reading. The wait status is stored once the child is reaped, and the signalling and
 * waiting methods check it first, because the kernel may then give the pid to another process.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace ns::test {

// With changes {A: "1", B: ""}, inherited entries for A and B are both dropped and only "A=1" is
// appended, so no name appears twice.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) result.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) result.push_back(name + "=" + value);
    }
    return result;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137; a status that is neither, such as a
// stop, gives -1.
int ExitCodeOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
void Redirect(const TRedirect& redirect, int target, int pipeEnd, bool forReading) {
    int fd = -1;
    switch (redirect.To) {
        case TRedirect::Kind::Inherit:
            return;
        case TRedirect::Kind::Null:
            fd = ::open("/dev/null", forReading ? O_RDONLY : O_WRONLY);
            break;
        case TRedirect::Kind::Pipe:
            fd = pipeEnd;
            break;
        case TRedirect::Kind::File:
            fd = ::open(redirect.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case TRedirect::Kind::AppendFile:
            fd = ::open(redirect.Path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            break;
    }
    // The copy dup2 makes lacks close-on-exec, so it survives exec while the original pipe end
    // does not.
    if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
}

}  // namespace

TProcess::TProcess(const std::string& program, const std::vector<std::string>& args,
                   TProcessOptions options) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of all, which must not grow or change from here on.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.Environment) {
        for (auto& e : *options.Environment) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // Pipes are close-on-exec: the child keeps only the ends dup2 puts on 0, 1 and 2.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if ((options.Input.To == TRedirect::Kind::Pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.Output.To == TRedirect::Kind::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.Errors.To == TRedirect::Kind::Pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
        // A failed pipe2 stops the chain, so pairs not yet made still hold -1 and are skipped;
        // pid_ stays -1 and Started() is false.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        if (options.EndWithTest) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
        }
        // The termination signals start with their default action and unblocked, even when
        // the test itself runs with one ignored (under nohup, say).
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        Redirect(options.Input, STDIN_FILENO, in[0], true);
        Redirect(options.Output, STDOUT_FILENO, out[1], false);
        Redirect(options.Errors, STDERR_FILENO, err[1], false);
        if (!options.Terminal.empty()) {
            ::setsid();
            // The first terminal a session leader opens becomes its controlling terminal.
            const int terminal = ::open(options.Terminal.c_str(), O_RDWR);
            if (terminal < 0) ::_exit(126);
            for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
        }
        if (options.Descriptor3 >= 0) {
            // dup2 onto itself would keep close-on-exec set.
            if (options.Descriptor3 == 3)
                ::fcntl(3, F_SETFD, 0);
            else if (::dup2(options.Descriptor3, 3) < 0)
                ::_exit(126);
        }
        // Comes after the redirections: a relative redirect path is resolved in the test's folder,
        // but a relative program path in the new one.
        if (!options.WorkingFolder.empty() && ::chdir(options.WorkingFolder.c_str()) != 0)
            ::_exit(126);
        if (options.OpenFileLimit > 0) {
            const rlimit limit{rlim_t(options.OpenFileLimit), rlim_t(options.OpenFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Neither call searches PATH. A failed exec shows only as exit code 127, since Started()
        // is already true once the fork succeeded.
        if (options.Environment)
            ::execve(program.c_str(), argv.data(), envp.data());
        else
            ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, reading that pipe
    // would never reach the end.
    for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0) ::close(fd);
    if (pid_ < 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) ::close(fd);
        return;
    }
    input_ = in[1];
    if (out[0] >= 0) output_ = ::fdopen(out[0], "r");
    errors_ = err[0];
}

TProcess::~TProcess() {
    CloseInput();
    if (output_) std::fclose(output_);
    if (errors_ >= 0) ::close(errors_);
    Kill();
}

void TProcess::CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// Blocks until a line or the end arrives. The newline is kept, so a blank line differs from the
// end; a line over 511 characters comes in pieces.
std::string TProcess::ReadLine() {
    char line[512];
    return output_ && std::fgets(line, sizeof line, output_) ? std::string(line) : std::string();
}

bool TProcess::ReadErrorsToEnd(std::string& text, int timeoutMs) {
    if (errors_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{errors_, POLLIN, 0};
        // Waits in slices of 100 ms, so a timeout of 250 on a silent child ends after about 300.
        // Text read before a timeout stays in the caller's string.
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(errors_, buffer, sizeof buffer);
        if (got <= 0) return true;
        text.append(buffer, static_cast<size_t>(got));
    }
    return false;
}

void TProcess::Signal(int signal) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Checks the child before the clock, so a bound of zero still polls once. The result is the raw
// wait status, which ExitCodeOf decodes.
std::optional<int> TProcess::WaitFor(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0 && !status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int TProcess::Wait() {
    if (pid_ <= 0) return -1;
    if (!status_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            // A signal handled by the test can interrupt the wait, which then simply starts again.
            if (errno != EINTR) return -1;
        }
        status_ = status;
    }
    return ExitCodeOf(*status_);
}

// Until it is reaped, even an ended child keeps its pid, so the signal cannot hit another process.
// Storing the status makes a second call, or the destructor's, do nothing.
void TProcess::Kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
}

}  // namespace ns::test
