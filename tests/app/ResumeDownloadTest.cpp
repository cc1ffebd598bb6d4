// A cut download continues where it stopped on the next run, and only for the same release:
// the real updater program, headless, twice against the scripted server, which cuts the link
// or holds a block while the test kills the updater.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/PartialDownload.h"
#include "tests/app/ReleasePeer.h"
#include "tests/app/ReleasePublisher.h"
#include "tests/app/UpdaterFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kBlock = 8192;
constexpr int64_t kFiveMiB = 5 << 20;
constexpr int64_t kCut = kFiveMiB * 4 / 10;  // 40%, on a block boundary

const char kOldClient[] = "#!/bin/sh\nexit 0\n# old\n";

// A client the updater can start, with content that differs from byte to byte.
std::string Client(int64_t size, unsigned seed) {
    std::string bytes = "#!/bin/sh\nexit 0\n";
    bytes.reserve(static_cast<size_t>(size));
    while (static_cast<int64_t>(bytes.size()) < size)
        bytes += static_cast<char>((bytes.size() * 131 + seed) % 251);
    return bytes;
}

// Offsets of the blocks of a whole copy from offset from to the end of a file of size bytes,
// the empty block at the end included when the size is a whole number of blocks.
std::vector<int64_t> BlocksFrom(int64_t from, int64_t size) {
    std::vector<int64_t> offsets;
    for (int64_t at = from; at <= size; at += kBlock) offsets.push_back(at);
    return offsets;
}

class ResumeTest : public testing::Test {
protected:
    void SetUp() override {
        peer_.SetHandler(script_.Handler());
        test::WriteFile(dir_->File("lumox.exe"), kOldClient);
        std::filesystem::permissions(dir_->File("lumox.exe"), std::filesystem::perms::owner_all);
    }

    std::string Config() const {
        std::string config = test::ConfigFor(peer_.Port());
        if (!updateKey_.empty()) config += "Update Key=" + updateKey_ + "\n";
        return config;
    }

    // Serves content as the client of version, signed when the test has a publisher.
    void Serve(const std::string& version, const std::string& content) {
        script_.SetVersion(version);
        script_.SetFile("LUMOX.EXE", content);
        if (publisher_) script_.SetFile("LUMOX.EXE.SIG", publisher_->Sign(content, version));
    }

    void UseSignatures() {
        publisher_.emplace();
        updateKey_ = publisher_->PublicKey;
        test::WriteFile(dir_->File("CliConfig.ini"), Config());
    }

    std::unique_ptr<test::TChildProcess> Start() const { return dir_->Start({"--headless"}); }

    // Runs the updater to its end; its exit status.
    int Run() {
        script_.ForgetBlocks();
        auto process = Start();
        EXPECT_TRUE(process->Started());
        std::optional<int> status = process->WaitFor(120s);
        EXPECT_TRUE(status && WIFEXITED(*status));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    std::string PartialFile() const { return PartialPath(dir_->File("lumox.exe")); }
    std::string RecordFile() const { return PartialFile() + ".info"; }
    std::string RecordedVersion() const {
        const std::string ini = test::ReadFile(dir_->File("CliConfig.ini"));
        const size_t at = ini.find("Version=");
        return ini.substr(at + 8, ini.find('\n', at) - at - 8);
    }

    // For a block the peer holds; they outlive the peer's threads.
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool held_ = false;
    bool released_ = false;

    std::optional<test::TReleasePublisher> publisher_;
    std::string updateKey_;
    test::TReleaseServeScript script_{"2.0"};
    test::TRequestPeer peer_;
    std::unique_ptr<test::TUpdaterFolder> dir_ =
        std::make_unique<test::TUpdaterFolder>(test::ConfigFor(peer_.Port()));
};

struct TRerunCase {
    const char* Name;
    std::string Version;  // announced at the rerun
    int64_t ExtraBytes;   // the rerun's client is this much longer than the first's
    bool Continues;       // the rerun asks only for the rest
};

void PrintTo(const TRerunCase& c, std::ostream* os) {
    *os << c.Name;
}

class ResumeAfterCutTest : public ResumeTest, public testing::WithParamInterface<TRerunCase> {};

// The link is cut at 40% of a 5 MiB download. The partial file keeps what arrived, and the
// rerun continues it only when the server still announces the same version and size.
TEST_P(ResumeAfterCutTest, RerunContinuesTheSameReleaseAndStartsAnyOtherOver) {
    const TRerunCase& c = GetParam();
    const std::string first = Client(kFiveMiB, 7);
    Serve("2.0", first);
    script_.CutClientAt(kCut);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(test::ReadFile(dir_->File("lumox.exe")), kOldClient);
    EXPECT_EQ(RecordedVersion(), "1.0");
    ASSERT_TRUE(std::filesystem::exists(PartialFile()));
    EXPECT_EQ(std::filesystem::file_size(PartialFile()), static_cast<uintmax_t>(kCut));
    EXPECT_EQ(test::ReadFile(RecordFile()),
              FormatPartialRecord({"LUMOX.EXE", "2.0", kFiveMiB, kCut}));

    const std::string second = c.Continues ? first : Client(kFiveMiB + c.ExtraBytes, 11);
    Serve(c.Version, second);
    EXPECT_EQ(Run(), 0) << dir_->Err();
    EXPECT_TRUE(test::ReadFile(dir_->File("lumox.exe")) == second) << "content differs";
    EXPECT_EQ(RecordedVersion(), c.Version);
    EXPECT_EQ(script_.ClientBlocks(),
              BlocksFrom(c.Continues ? kCut : 0, static_cast<int64_t>(second.size())));
    EXPECT_FALSE(std::filesystem::exists(PartialFile()));
    EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeAfterCutTest,
                         testing::Values(TRerunCase{"SameRelease", "2.0", 0, true},
                                         TRerunCase{"NewVersion", "2.1", 0, false},
                                         TRerunCase{"SameVersionOtherSize", "2.0", 1000, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Once the client is at the server's version, a partial download of any version is of no use.
TEST_F(ResumeTest, PartialDownloadIsRemovedWhenNoUpdateIsDue) {
    Serve("2.0", Client(kFiveMiB, 13));
    script_.CutClientAt(kCut);
    EXPECT_EQ(Run(), 1);
    ASSERT_TRUE(std::filesystem::exists(PartialFile()));
    test::WriteFile(dir_->File("CliConfig.ini"), test::ConfigFor(peer_.Port(), "2.0"));
    EXPECT_EQ(Run(), 0) << dir_->Err();
    EXPECT_EQ(script_.ClientBlocks(), std::vector<int64_t>{});
    EXPECT_EQ(test::ReadFile(dir_->File("lumox.exe")), kOldClient);
    EXPECT_FALSE(std::filesystem::exists(PartialFile()));
    EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

// A signed download continued by the rerun is checked over the whole file.
TEST_F(ResumeTest, SignedDownloadCutShortIsCheckedWholeAfterTheRerun) {
    UseSignatures();
    const std::string content = Client(kFiveMiB, 3);
    Serve("2.0", content);
    script_.CutClientAt(kCut);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Run(), 0) << dir_->Err();
    EXPECT_TRUE(test::ReadFile(dir_->File("lumox.exe")) == content) << "content differs";
    EXPECT_EQ(script_.ClientBlocks(), BlocksFrom(kCut, kFiveMiB));
}

// Bytes that changed on disk while the download was away are caught by the signature over
// the whole file; the rejected partial file is not continued again.
TEST_F(ResumeTest, SignedResumeOverDamagedPartialIsRejectedAndStartsOverNextTime) {
    UseSignatures();
    const std::string content = Client(kFiveMiB, 5);
    Serve("2.0", content);
    script_.CutClientAt(kCut);
    EXPECT_EQ(Run(), 1);
    {
        std::fstream partial(PartialFile(), std::ios::in | std::ios::out | std::ios::binary);
        partial.seekp(100);
        partial.put('\xff');
    }
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(dir_->Err().starts_with("Update rejected: signature check failed")) << dir_->Err();
    EXPECT_EQ(test::ReadFile(dir_->File("lumox.exe")), kOldClient);
    EXPECT_EQ(RecordedVersion(), "1.0");
    EXPECT_FALSE(std::filesystem::exists(PartialFile()));
    EXPECT_EQ(Run(), 0) << dir_->Err();
    EXPECT_EQ(script_.ClientBlocks(), BlocksFrom(0, kFiveMiB));
    EXPECT_TRUE(test::ReadFile(dir_->File("lumox.exe")) == content) << "content differs";
}

// SIGKILL leaves no chance to clean up or record: the next run continues from the last
// record, which holds only bytes that were flushed to disk.
TEST_F(ResumeTest, KilledUpdaterResumesFromWhatItRecorded) {
    UseSignatures();
    const std::string content = Client(kFiveMiB, 9);
    Serve("2.0", content);
    const int64_t holdAt = TPartialDownload::kRecordEvery + 64 * kBlock;
    std::mutex& mutex = holdMutex_;
    std::condition_variable& changed = holdChanged_;
    bool& held = held_;
    bool& release = released_;
    script_.SetBeforeClientBlock([&](int64_t offset) {
        if (offset != holdAt) return;
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return release; });
    });

    auto process = Start();
    ASSERT_TRUE(process->Started());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return held; }));
    }
    ::kill(process->Pid(), SIGKILL);
    std::optional<int> status = process->WaitFor(30s);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(test::ReadFile(RecordFile()),
              FormatPartialRecord({"LUMOX.EXE", "2.0", kFiveMiB, TPartialDownload::kRecordEvery}));
    script_.SetBeforeClientBlock(nullptr);

    EXPECT_EQ(Run(), 0) << dir_->Err();
    EXPECT_TRUE(test::ReadFile(dir_->File("lumox.exe")) == content) << "content differs";
    EXPECT_EQ(script_.ClientBlocks(), BlocksFrom(TPartialDownload::kRecordEvery, kFiveMiB));
    EXPECT_EQ(RecordedVersion(), "2.0");
}

}  // namespace
}  // namespace ns
