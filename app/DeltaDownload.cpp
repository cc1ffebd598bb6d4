#include "app/DeltaDownload.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "app/SignatureVerifier.h"
#include "system/NsErrors.h"

namespace ns {
namespace {

void WriteAll(TStream& out, TSha256Hasher& hasher, const uint8_t* data, int64_t size) {
    if (out.Write(data, size) != size) throw EStreamError("Cannot write the new client");
    hasher.Update(data, static_cast<size_t>(size));
}

}  // namespace

bool BuildFromPlan(const TBlockMap& map, const TDeltaPlan& plan, TStream& oldFile,
                   TCustomFileClient& remote, TStream& out) {
    TSha256Hasher hasher;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int32_t>(remote.BlockSize, 1 << 16)));
    uint64_t written = 0;
    for (const TDeltaPiece& piece : plan.Pieces) {
        if (piece.NewOffset != written) return false;
        uint64_t left = piece.Length;
        if (piece.FromServer()) {
            if (piece.NewOffset > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                return false;
            remote.SetPosition(static_cast<int32_t>(piece.NewOffset));
            if (remote.Position() != static_cast<int32_t>(piece.NewOffset)) return false;
            while (left > 0) {
                const int32_t want = static_cast<int32_t>(
                    std::min<uint64_t>(left, static_cast<uint64_t>(remote.BlockSize)));
                const int32_t got = remote.ReadBlock(buffer.data(), want);
                if (got <= 0) return false;
                WriteAll(out, hasher, buffer.data(), got);
                left -= static_cast<uint64_t>(got);
            }
        } else {
            oldFile.SetPosition(piece.OldOffset);
            while (left > 0) {
                const int64_t want = static_cast<int64_t>(std::min<uint64_t>(left, buffer.size()));
                const int64_t got = oldFile.Read(buffer.data(), want);
                if (got != want) return false;
                WriteAll(out, hasher, buffer.data(), got);
                left -= static_cast<uint64_t>(got);
            }
        }
        written += piece.Length;
    }
    return written == map.FileSize && hasher.Final() == map.Sha256;
}

}  // namespace ns
