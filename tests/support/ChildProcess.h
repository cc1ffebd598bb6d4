#pragma once
// Starting, feeding, reading and reaping child programs in the tests: the one place where a
// test starts a program (fork and exec), so that every program test gets the same clean start
// (default signal actions, no inherited descriptors beyond the three it is given).
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ns::test {

// The current environment with some variables replaced (empty value: removed).
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);

// Where one of the child's standard streams goes.
struct TRedirect {
    enum class Kind { Inherit, Null, Pipe, File, AppendFile };
    Kind To = Kind::Inherit;
    std::string Path;

    static TRedirect Inherit() { return {}; }
    static TRedirect Null() { return {Kind::Null, {}}; }
    static TRedirect Pipe() { return {Kind::Pipe, {}}; }
    static TRedirect File(std::string path) { return {Kind::File, std::move(path)}; }
    static TRedirect AppendFile(std::string path) { return {Kind::AppendFile, std::move(path)}; }
};

struct TProcessOptions {
    TRedirect Input = TRedirect::Null();
    TRedirect Output = TRedirect::Inherit();
    TRedirect Errors = TRedirect::Inherit();
    // The whole environment; nullopt: the test's own.
    std::optional<std::vector<std::string>> Environment;
    // Empty: the test's own.
    std::string WorkingFolder;
    // Above 0: the child's RLIMIT_NOFILE.
    int OpenFileLimit = 0;
    // Non-empty: the child leads a session of its own whose controlling terminal is this
    // (a pseudo-terminal's slave); its three standard streams are on it, over the above.
    std::string Terminal;
    // At least 0: this descriptor of the test is the child's descriptor 3 (a pipe a program
    // reports on, as Xvfb's -displayfd).
    int Descriptor3 = -1;
    // The child gets SIGTERM when the test program ends, even abruptly.
    bool EndWithTest = false;

    TProcessOptions& WithInput(TRedirect to) { return Input = std::move(to), *this; }
    TProcessOptions& WithOutput(TRedirect to) { return Output = std::move(to), *this; }
    TProcessOptions& WithErrors(TRedirect to) { return Errors = std::move(to), *this; }
    TProcessOptions& InFolder(std::string folder) {
        return WorkingFolder = std::move(folder), *this;
    }
    TProcessOptions& OnTerminal(std::string path) { return Terminal = std::move(path), *this; }
};

// A started program; killed (SIGKILL) and reaped when destroyed unless it was reaped before.
class TProcess {
public:
    TProcess(const std::string& program, const std::vector<std::string>& args,
             TProcessOptions options = {});
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // The write end of the child's stdin (Input = Pipe), or -1.
    int Input() const { return input_; }
    void CloseInput();
    // The next line the child wrote to stdout (Output = Pipe); empty at its end.
    std::string ReadLine();
    // What the child writes to stderr (Errors = Pipe) until it closes it; false when timeoutMs
    // passes first.
    bool ReadErrorsToEnd(std::string& text, int timeoutMs);

    void Signal(int signal) const;
    // The wait status once the child ended within the bound; nullopt if it still runs.
    std::optional<int> WaitFor(std::chrono::milliseconds bound);
    // Waits for the end: the exit code, or 128 + the signal that ended it.
    int Wait();
    // SIGKILL and reap.
    void Kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int input_ = -1;
    FILE* output_ = nullptr;
    int errors_ = -1;
};

// The exit code, or 128 + the signal, of a wait status.
int ExitCodeOf(int waitStatus);

// The updater's tests' form: stdin from /dev/null, stdout and stderr to the given files.
class TChildProcess {
public:
    TChildProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment, const std::string& outFile,
                  const std::string& errFile)
        : process_(program, args, Options(environment, outFile, errFile)) {}

    bool Started() const { return process_.Started(); }
    pid_t Pid() const { return process_.Pid(); }
    std::optional<int> WaitFor(std::chrono::milliseconds bound) { return process_.WaitFor(bound); }

private:
    static TProcessOptions Options(const std::vector<std::string>& environment,
                                   const std::string& outFile, const std::string& errFile) {
        TProcessOptions options;
        options.WithOutput(TRedirect::File(outFile)).WithErrors(TRedirect::File(errFile));
        options.Environment = environment;
        return options;
    }
    TProcess process_;
};

}  // namespace ns::test
