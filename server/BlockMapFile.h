#pragma once
// The block map beside a served client file (wire/BlockMap.h): written by publish and sign,
// offered by the version query when it belongs to the file and version being served.
#include <optional>
#include <string>
#include <string_view>

#include "server/ServedFolder.h"
#include "wire/BlockMap.h"

namespace ns {

// Reads filePath and writes its map to filePath + ".MAP" (replaced in one step), for the
// version announced for it. Returns the map's path. Raises std::runtime_error.
std::string WriteBlockMap(const std::string& filePath, const std::string& version);

// The map of a file as the publisher computes it, from the file's bytes.
TBlockMap BuildBlockMap(std::string_view content, const std::string& version, uint32_t blockSize);

// The name under which the map of fileName can be read (fileName + ".MAP"), when the served
// folder holds one whose file size and version are those of the file now served; nullopt
// otherwise (no map, an unreadable one, or one left from another release).
std::optional<std::string> OfferedBlockMap(const TServedFolder& folder, std::string_view fileName,
                                           std::string_view version);

}  // namespace ns
