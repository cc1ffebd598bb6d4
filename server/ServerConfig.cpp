/*
 * Keeps product versions under one upper-cased key for storing and lookup, and works out defaults
 * for settings left unset.
 */
#include "server/ServerConfig.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace ns {

std::string ProductKey(std::string_view product) {
    std::string out(product);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// Points into Versions, so a later SetVersion for the same product changes the string the caller
// holds.
const std::string* TServerConfig::FindVersion(std::string_view product) const {
    const auto it = Versions.find(ProductKey(product));
    return it == Versions.end() ? nullptr : &it->second;
}

void TServerConfig::SetVersion(std::string_view product, std::string_view version,
                               std::string_view source) {
    Versions[ProductKey(product)] = std::string(version);
    VersionSources[ProductKey(product)] = std::string(source);
}

int32_t TServerConfig::EffectiveThreads() const {
    if (Threads > 0) return Threads;
    const unsigned cores = std::thread::hardware_concurrency();
    // The core count is 0 when unknown, hence 2; 96 cores give 64.
    return cores > 0 ? static_cast<int32_t>(std::min(cores, 64u)) : 2;
}

std::string TServerConfig::EffectiveVersionsFile() const {
    // An explicit file wins even without a Root.
    if (!VersionsFile.empty() || Root.empty()) return VersionsFile;
    return Root + "/versions.ini";
}

}  // namespace ns
