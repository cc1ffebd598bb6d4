#pragma once
// A whole-file download that trusts the copy only as far as the size the server announced.
#include <cstdint>

#include "encoding/Stream.h"
#include "fileclient/FileClient.h"

namespace ns {

// Copies the open remote file from its first byte into stream (ReadToStream with
// fromCurrent False) and checks the bytes against the size FLE_SIZE announced for that
// copy. The copy itself ends only at a short block, so a peer that keeps sending full
// blocks would fill the disk: as soon as a block would pass the announced size, this raises
// "File Service Error\r\nThe server sent more than the N bytes it announced" and writes
// nothing of that block. A copy that ends short of the size raises "File Service
// Error\r\nIncomplete download: received R of N bytes". Returns the bytes received.
int32_t DownloadChecked(TCustomFileClient& client, TStream& stream);

// The rest of a copy whose first kept bytes are already in stream, the remote file having
// been positioned there (SetPosition): ReadToStream with fromCurrent True, checked as above
// against the announced size less the kept bytes. The texts count the kept bytes as
// received. Returns the bytes received now. With kept 0 it is DownloadChecked.
int32_t ResumeChecked(TCustomFileClient& client, TStream& stream, int32_t kept);

}  // namespace ns
