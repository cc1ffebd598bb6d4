#pragma once
// The request-server program run to its end, as a publisher or an operator runs it: what it
// printed on each stream and its exit status.
#include <chrono>
#include <string>
#include <vector>

#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace ns::test {

struct TProgramRun {
    int Status = -1;  // the exit status; -1 when it did not end in time or was killed
    std::string Out;
    std::string Err;
};

// Runs program with args, its output kept in a scratch folder of its own.
inline TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    TTempFolder scratch;
    const std::string out = scratch.PathOf("out"), err = scratch.PathOf("err");
    TChildProcess child(program, args, EnvironmentWith({}), out, err);
    TProgramRun run;
    const auto status = child.WaitFor(std::chrono::seconds(60));
    if (status && WIFEXITED(*status)) run.Status = WEXITSTATUS(*status);
    run.Out = ReadFile(out);
    run.Err = ReadFile(err);
    return run;
}

}  // namespace ns::test
