#include "app/RecordWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "system/Mutex.h"

namespace ns {
namespace {

// A job that waits for the test's go before it finishes, so that the test knows which jobs
// are waiting while one runs.
class TGate {
public:
    void Open() NS_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        open_ = true;
        changed_.SignalAll();
    }
    void Pass() NS_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        entered_ = true;
        changed_.SignalAll();
        while (!open_) changed_.Wait(lock);
    }
    void AwaitEntry() NS_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        while (!entered_) changed_.Wait(lock);
    }

private:
    Mutex mu_;
    CondVar changed_;
    bool open_ NS_GUARDED_BY(mu_) = false;
    bool entered_ NS_GUARDED_BY(mu_) = false;
};

// Records only ever move forward: a record posted while an older one is written replaces
// the one still waiting, and Finish returns once the newest is written.
TEST(RecordWriterTest, WritesTheNewestWaitingRecordAndFinishesAfterIt) {
    TGate gate;
    Mutex mu;
    std::vector<int> ran;
    auto job = [&](int n) {
        return [&, n]() -> std::string {
            if (n == 1) gate.Pass();
            MutexLock lock(mu);
            ran.push_back(n);
            return {};
        };
    };
    TRecordWriter writer;
    EXPECT_EQ(writer.Post(job(1)), "");
    gate.AwaitEntry();
    EXPECT_EQ(writer.Post(job(2)), "");
    EXPECT_EQ(writer.Post(job(3)), "");
    gate.Open();
    EXPECT_EQ(writer.Finish(), "");
    MutexLock lock(mu);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// The first failure is kept and reported by every later Post and by Finish; nothing runs
// after it.
TEST(RecordWriterTest, ReportsTheFirstFailureAndRunsNothingAfterIt) {
    std::atomic<int> runs{0};
    TRecordWriter writer;
    writer.Post([&]() -> std::string {
        ++runs;
        return "Cannot write file \"x\". No space left on device";
    });
    EXPECT_EQ(writer.Finish(), "Cannot write file \"x\". No space left on device");
    EXPECT_EQ(writer.Post([&]() -> std::string {
        ++runs;
        return {};
    }),
              "Cannot write file \"x\". No space left on device");
    EXPECT_EQ(runs.load(), 1);
}

TEST(RecordWriterTest, FinishWithoutAnyRecordReturnsAtOnce) {
    TRecordWriter writer;
    EXPECT_EQ(writer.Finish(), "");
    EXPECT_EQ(writer.Finish(), "");
}

}  // namespace
}  // namespace ns
