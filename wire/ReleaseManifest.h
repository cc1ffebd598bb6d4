#pragma once
// What a release signature covers: the file as the updater asks for it, the version the
// server announces for it, and its content. The publisher builds it when signing, the updater
// when checking, each from its own copy of the facts, so both must build the same bytes.
//
//   manifest: tag "lumox-release-1\0" (16) | name length n (4) | n bytes of the remote name in
//             upper case | version length v (4) | v version bytes | size (8) | SHA-256 (32)
//
// Integers are little-endian and unsigned. Every variable field carries its length, so no
// two different releases give the same bytes, whatever their names and versions hold.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

using TSha256 = std::array<uint8_t, 32>;

inline constexpr char kReleaseManifestTag[] = "lumox-release-1";  // its NUL is part of it

// The bytes a release signature is made over. The remote name is upper-cased here (ASCII
// letters only), as the server matches names without regard to case.
std::string ReleaseManifest(std::string_view remoteName, std::string_view version, uint64_t size,
                            const TSha256& sha256);

}  // namespace ns
