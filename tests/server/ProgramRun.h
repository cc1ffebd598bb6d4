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
    int Status = -1;  // the exit code (128 + a signal that ended it); -1: it did not end in time
    std::string Out;
    std::string Err;
};

// Runs program with args in a scratch folder of its own (the default database lies there),
// its output kept beside it.
inline TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    TTempFolder scratch;
    const std::string out = scratch.PathOf("out"), err = scratch.PathOf("err");
    TProgramRun run;
    {
        TProcess child(program, args,
                       TProcessOptions()
                           .WithOutput(TRedirect::File(out))
                           .WithErrors(TRedirect::File(err))
                           .InFolder(scratch.Path()));
        const auto status = child.WaitFor(std::chrono::seconds(60));
        if (status) run.Status = ExitCodeOf(*status);
    }
    run.Out = ReadFile(out);
    run.Err = ReadFile(err);
    return run;
}

}  // namespace ns::test
