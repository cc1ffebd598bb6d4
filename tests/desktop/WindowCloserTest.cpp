// Finding a real window needs a display: tests/app covers that on X11 with Xvfb.
#include "desktop/WindowCloser.h"

#include <gtest/gtest.h>

namespace ns {
namespace {

TEST(WindowCloserTest, NoWindowWithTheTitleIsNotFound) {
    EXPECT_FALSE(AskWindowToClose("no window has this title 6f1c2a"));
}

}  // namespace
}  // namespace ns
