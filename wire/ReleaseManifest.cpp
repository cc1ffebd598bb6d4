/*
 * Serialises a release's facts into one byte string by appending them in a fixed order; a 5-byte
 * name and a 3-byte version give 16 + 4 + 5 + 4 + 3 + 8 + 32 = 72 bytes.
 */
#include "wire/ReleaseManifest.h"

#include "encoding/Coding.h"

namespace ns {
namespace {

void AppendFixed32(std::string& out, uint32_t value) {
    uint8_t bytes[4];
    EncodeFixed32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

std::string ReleaseManifest(std::string_view remoteName, std::string_view version, uint64_t size,
                            const TSha256& sha256) {
    std::string out(kReleaseManifestTag, sizeof kReleaseManifestTag);
    AppendFixed32(out, static_cast<uint32_t>(remoteName.size()));
    // Plain range tests keep the result independent of the locale, and byte-for-byte mapping keeps
    // the length written above true.
    for (char c : remoteName) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    AppendFixed32(out, static_cast<uint32_t>(version.size()));
    out.append(version);
    uint8_t sizeBytes[8];
    EncodeFixed64(sizeBytes, size);
    out.append(reinterpret_cast<const char*>(sizeBytes), sizeof sizeBytes);
    out.append(reinterpret_cast<const char*>(sha256.data()), sha256.size());
    return out;
}

}  // namespace ns
