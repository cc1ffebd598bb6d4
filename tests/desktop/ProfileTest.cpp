// Private-profile files through the system's own calls, with the text the updater stores.
#include "desktop/PrivateProfile.h"

#include <gtest/gtest.h>

#include <string>

#include "system/File.h"
#include "tests/support/ScratchFolder.h"

namespace ns {
namespace {

using test::TScratchFolder;

class Profile : public ::testing::Test {
protected:
    TScratchFolder folder_;
    const std::string path_ = folder_.File("CliConfig.ini");
};

TEST_F(Profile, AMissingFileReadsAsTheDefault) {
    EXPECT_EQ(ReadProfileValue(path_, "Application", "Version", "none"), "none");
    EXPECT_FALSE(FileExists(path_));
}

TEST_F(Profile, KoreanTextRoundTrips) {
    ASSERT_TRUE(WriteProfileValue(path_, "Application", "Server Ip", "서버.example"));
    ASSERT_TRUE(WriteProfileValue(path_, "Application", "Version", "1.0 한글"));
    EXPECT_EQ(ReadProfileValue(path_, "Application", "Server Ip", ""), "서버.example");
    EXPECT_EQ(ReadProfileValue(path_, "application", "VERSION", ""), "1.0 한글");
    // One key changes in place; the other stays.
    ASSERT_TRUE(WriteProfileValue(path_, "Application", "Version", "2.0 새 버전"));
    EXPECT_EQ(ReadProfileValue(path_, "Application", "Version", ""), "2.0 새 버전");
    EXPECT_EQ(ReadProfileValue(path_, "Application", "Server Ip", ""), "서버.example");
    ASSERT_TRUE(WriteProfileValue(path_, "Application", "Version", ""));
    EXPECT_EQ(ReadProfileValue(path_, "Application", "Version", "default"), "");
}

TEST_F(Profile, ValuesThatWouldBreakTheFileAreRefused) {
    ASSERT_TRUE(WriteProfileValue(path_, "Application", "Version", "1.0"));
    const std::string refused[] = {"1.1\r", "1.1\n[Other]", std::string("1.1\0x", 5), "\r\n"};
    for (const std::string& value : refused) {
        EXPECT_FALSE(ProfileCanStore(value));
        EXPECT_FALSE(WriteProfileValue(path_, "Application", "Version", value));
        EXPECT_EQ(ReadProfileValue(path_, "Application", "Version", ""), "1.0");
        EXPECT_EQ(ReadProfileValue(path_, "Other", "Version", "absent"), "absent");
    }
    EXPECT_FALSE(WriteProfileValue(folder_.File("new.ini"), "S", "K", "a\nb"));
    EXPECT_FALSE(FileExists(folder_.File("new.ini")));
}

}  // namespace
}  // namespace ns
