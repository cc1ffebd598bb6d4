// The bytes a release signature covers.
#include "wire/ReleaseManifest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ns {
namespace {

TSha256 Digest(uint8_t fill) {
    TSha256 digest;
    digest.fill(fill);
    return digest;
}

TEST(ReleaseManifestTest, LayoutIsTagLengthPrefixedFieldsSizeAndDigest) {
    // The tag has 15 characters and a closing zero byte; the explicit 16 keeps that zero, which a
    // plain literal would lose. The lengths below are given for the same reason.
    std::string expected("lumox-release-1\0", 16);
    expected += std::string("\x09\0\0\0", 4) + "LUMOX.EXE";
    expected += std::string("\x03\0\0\0", 4) + "2.0";
    // The size takes eight bytes, lowest first, so 0x01020304 starts with 04.
    expected += std::string("\x04\x03\x02\x01\0\0\0\0", 8);
    expected += std::string(32, '\xab');
    EXPECT_EQ(ReleaseManifest("lumox.Exe", "2.0", 0x01020304, Digest(0xab)), expected);
}

// Bytes moved between neighbouring fields must make another manifest, or a signature for
// one release would pass for another.
TEST(ReleaseManifestTest, DifferentReleasesNeverShareAManifest) {
    // The first three rows join to the same characters, "LUMOX.EXE2.0"; only the length prefixes,
    // 9 and 3 against 10 and 2 or 8 and 4, tell them apart.
    const std::string manifests[] = {
        ReleaseManifest("LUMOX.EXE", "2.0", 10, Digest(1)),
        ReleaseManifest("LUMOX.EXE2", ".0", 10, Digest(1)),
        ReleaseManifest("LUMOX.EX", "E2.0", 10, Digest(1)),
        ReleaseManifest("LUMOX.EXE", "2.0 ", 10, Digest(1)),
        ReleaseManifest("LUMOX.EXE", "2.0", 11, Digest(1)),
        ReleaseManifest("LUMOX.EXE", "2.0", 10, Digest(2)),
        ReleaseManifest("LUMOX.EXE.SIG", "2.0", 10, Digest(1)),
        ReleaseManifest("", "", 0, Digest(0)),
    };
    // A set drops duplicates, so its size matches only when all manifests differ.
    const std::set<std::string> distinct(std::begin(manifests), std::end(manifests));
    EXPECT_EQ(distinct.size(), std::size(manifests));
    // Upper-casing touches ASCII letters only.
    EXPECT_EQ(ReleaseManifest("lumox.exe", "v", 1, Digest(1)),
              ReleaseManifest("LUMOX.EXE", "v", 1, Digest(1)));
    // These are the UTF-8 bytes of a small and a capital accented e, which must stay different.
    EXPECT_NE(ReleaseManifest("\xc3\xa9", "v", 1, Digest(1)),
              ReleaseManifest("\xc3\x89", "v", 1, Digest(1)));
}

}  // namespace
}  // namespace ns
