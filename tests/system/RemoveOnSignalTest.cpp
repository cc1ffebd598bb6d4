// A termination signal removes the armed file, and only it. POSIX signals: the Windows form
// answers console events, which a test process can't send itself here.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "system/RemoveOnSignal.h"
#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& path) {
    std::ofstream(path) << "partial";
}

TEST(RemoveOnSignal, TheSignalRemovesWhatTheLatestArmingNamed) {
    struct TCase {
        const char* Name;
        bool LaterPathTooLong;
        bool EarlierFileRemains;
    } const cases[] = {
        {"one arming: its file goes", false, false},
        // "One file at a time": a later arming takes over even when its own path can't be
        // armed, so the earlier file (already handed over) is no longer removed.
        {"a later arming with a path too long disarms the earlier one", true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TScratchFolder folder;
        const fs::path earlier = fs::path(folder.Path()) / "client.part";
        Touch(earlier);
        EXPECT_EXIT(
            {
                TRemoveOnSignal first(earlier.string());
                std::optional<TRemoveOnSignal> second;
                if (c.LaterPathTooLong) second.emplace(std::string(8192, 'x'));
                std::raise(SIGTERM);
            },
            ::testing::KilledBySignal(SIGTERM), "");
        EXPECT_EQ(fs::exists(earlier), c.EarlierFileRemains);
    }
}

}  // namespace
}  // namespace ns
