#pragma once
// A delta update's build: the new client written from the pieces of its plan (app/DeltaPlan.h),
// copied from the old client or read from the server, and checked against the map's size and
// SHA-256 before anyone may use it.
#include <cstdint>

#include "app/DeltaPlan.h"
#include "encoding/Stream.h"
#include "fileclient/FileClient.h"

namespace ns {

// Writes the new file into out (empty) from oldFile and from remote (the new file, open),
// piece by piece in order; a server piece is one position and as many reads as it takes.
// True when what was written has the map's size and SHA-256. Raises what the file client
// raises, and when the server gives less than a piece holds.
bool BuildFromPlan(const TBlockMap& map, const TDeltaPlan& plan, TStream& oldFile,
                   TCustomFileClient& remote, TStream& out);

}  // namespace ns
