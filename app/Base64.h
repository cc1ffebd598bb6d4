#pragma once
// Standard base64 (RFC 4648 section 4) with its padding, as the release tools write keys
// and signatures.
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// The bytes text spells, or nothing when it is not exactly such base64: a character outside
// the alphabet, missing or misplaced padding, or bits left over in the last character.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace ns
