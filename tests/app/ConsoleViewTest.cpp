#include "app/ConsoleView.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The console's download lines, timed by a clock the test moves.
class ConsoleViewTest : public testing::Test {
protected:
    TConsoleView view_{out_, err_, [this] { return now_; }};
    std::ostringstream out_;
    std::ostringstream err_;
    Clock::time_point now_ = Clock::time_point(100s);
};

// At most one progress line a second, the first a second into the download, each with the
// bytes of the whole file and the rate of this run; then the last line with this run's
// bytes and time.
TEST_F(ConsoleViewTest, PrintsProgressAtMostOnceASecondAndALastLine) {
    view_.SetStatusText("downloading");
    view_.BeginDownload();
    const struct {
        Clock::duration At;
        int64_t Received;
    } blocks[] = {{1ms, 8192},       {999ms, 1000000},  {1000ms, 2000000}, {1500ms, 3000000},
                  {1999ms, 3500000}, {2000ms, 4000000}, {4500ms, 9000000}};
    for (const auto& block : blocks) {
        now_ = Clock::time_point(100s) + block.At;
        view_.ShowDownloadProgress({1000000, block.Received, 11000000});
    }
    now_ = Clock::time_point(100s) + 4750ms;
    view_.EndDownload();
    EXPECT_EQ(out_.str(),
              "downloading\n"
              "received 3000000 of 11000000 bytes, 2.0 MB/s\n"
              "received 5000000 of 11000000 bytes, 2.0 MB/s\n"
              "received 10000000 of 11000000 bytes, 2.0 MB/s\n"
              "received 9000000 bytes in 4.750 s\n");
    EXPECT_EQ(err_.str(), "");
}

// A download shorter than a second prints only its last line.
TEST_F(ConsoleViewTest, AShortDownloadPrintsOnlyItsLastLine) {
    view_.BeginDownload();
    now_ += 200ms;
    view_.ShowDownloadProgress({0, 100, 100});
    now_ += 50ms;
    view_.EndDownload();
    EXPECT_EQ(out_.str(), "received 100 bytes in 0.250 s\n");
}

}  // namespace
}  // namespace ns
