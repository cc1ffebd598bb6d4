/*
 * Checks that error messages and cursor changes reach an installed hook, and that setting a hook
 * returns the previous one for putting back.
 */
#include "platform/UiHooks.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns {
namespace {

TEST(UiHooksTest, ErrorMessageGoesThroughTheInstalledHookWithTitleError) {
    std::vector<std::pair<std::string, std::string>> shown;
    auto previous = SetErrorMessageHook([&](const std::string& title, const std::string& text) {
        shown.emplace_back(title, text);
    });
    ShowErrorMessage("Error: Request Timeout");
    // Restored before the assertions, because the hook refers to a local vector and a failed
    // ASSERT_EQ returns at once.
    SetErrorMessageHook(previous);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Error");
    EXPECT_EQ(shown[0].second, "Error: Request Timeout");
    ShowErrorMessage("to stderr, not to the removed hook");
    EXPECT_EQ(shown.size(), 1u);
}

TEST(UiHooksTest, CursorIsRememberedAndReported) {
    std::vector<TCursor> seen;
    auto previous = SetCursorHook([&](TCursor c) { seen.push_back(c); });
    SetScreenCursor(crHourGlass);
    EXPECT_EQ(ScreenCursor(), crHourGlass);
    SetScreenCursor(crDefault);
    SetCursorHook(previous);
    // The cursor is kept by the setter itself, so it can still be read after the hook is gone.
    EXPECT_EQ(ScreenCursor(), crDefault);
    EXPECT_EQ(seen, (std::vector<TCursor>{crHourGlass, crDefault}));
    EXPECT_EQ(static_cast<int>(crHourGlass), -11);
}

}  // namespace
}  // namespace ns
