#include "app/DeltaPlan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "app/SignatureVerifier.h"

namespace ns {
namespace {

// A 64 Ki-bit filter over the weak checksums in front of the table: most offsets of an old
// file match no block, and the filter turns them away in one load.
class TWeakFilter {
public:
    void Add(uint32_t weak) { bits_[Slot(weak) >> 6] |= uint64_t(1) << (Slot(weak) & 63); }
    bool MayHold(uint32_t weak) const { return (bits_[Slot(weak) >> 6] >> (Slot(weak) & 63)) & 1; }

private:
    static uint32_t Slot(uint32_t weak) { return (weak ^ (weak >> 16)) & 0xFFFF; }
    uint64_t bits_[1024] = {};
};

// The old file through a window that slides forward: [start_, start_ + size_) is in memory.
class TOldWindow {
public:
    TOldWindow(TStream& file, size_t span) : file_(file), total_(file.GetSize()) {
        buffer_.resize(std::max<size_t>(span * 4, 1 << 18));
        file_.SetPosition(0);
    }
    int64_t Total() const { return total_; }
    // Makes [at, at + length) available and returns it; at only grows between calls.
    const uint8_t* At(int64_t at, size_t length) {
        const int64_t end = start_ + static_cast<int64_t>(size_);
        if (at >= start_ && at + static_cast<int64_t>(length) <= end)
            return buffer_.data() + (at - start_);
        size_t keep = 0;
        if (at >= start_ && at < end) {
            // The file is read on from the window's end.
            keep = static_cast<size_t>(end - at);
            std::memmove(buffer_.data(), buffer_.data() + (at - start_), keep);
        } else {
            file_.SetPosition(at);
        }
        start_ = at;
        size_ = keep;
        while (size_ < buffer_.size()) {
            const int64_t got =
                file_.Read(buffer_.data() + size_, static_cast<int64_t>(buffer_.size() - size_));
            if (got <= 0) break;
            size_ += static_cast<size_t>(got);
        }
        return buffer_.data();
    }

private:
    TStream& file_;
    int64_t total_;
    std::vector<uint8_t> buffer_;
    int64_t start_ = 0;
    size_t size_ = 0;
};

void AddPiece(TDeltaPlan& plan, uint64_t newOffset, uint64_t length, int64_t oldOffset) {
    if (!plan.Pieces.empty()) {
        TDeltaPiece& last = plan.Pieces.back();
        const bool bothServer = last.FromServer() && oldOffset < 0;
        const bool contiguousOld = !last.FromServer() && oldOffset >= 0 &&
                                   last.OldOffset + static_cast<int64_t>(last.Length) == oldOffset;
        if (bothServer || contiguousOld) {
            last.Length += length;
            (oldOffset < 0 ? plan.Fetched : plan.Reused) += length;
            return;
        }
    }
    plan.Pieces.push_back({newOffset, length, oldOffset});
    (oldOffset < 0 ? plan.Fetched : plan.Reused) += length;
}

}  // namespace

std::array<uint8_t, 32> StrongOf(const uint8_t* data, size_t size) {
    TSha256Hasher hasher;
    hasher.Update(data, size);
    return hasher.Final();
}

bool StrongMatches(const TBlockMap& map, const TMapBlock& block, const uint8_t* data, size_t size) {
    return std::memcmp(StrongOf(data, size).data(), block.Strong.data(), map.StrongSize) == 0;
}

TDeltaPlan PlanDelta(const TBlockMap& map, TStream& oldFile) {
    const size_t blocks = map.Blocks.size();
    const size_t span = map.BlockSize;
    std::vector<int64_t> source(blocks, -1);

    // Full blocks by weak checksum; the short last block is looked for apart.
    std::unordered_map<uint32_t, std::vector<uint32_t>> byWeak;
    TWeakFilter filter;
    for (size_t i = 0; i < blocks; ++i) {
        if (map.LengthOf(i) != span) continue;
        byWeak[map.Blocks[i].Weak].push_back(static_cast<uint32_t>(i));
        filter.Add(map.Blocks[i].Weak);
    }

    TOldWindow old(oldFile, span);
    const int64_t oldSize = old.Total();
    const int64_t width = static_cast<int64_t>(span);
    if (!byWeak.empty() && oldSize >= width) {
        RollingChecksum sum;
        int64_t at = 0;
        sum.Reset(old.At(0, span), span);
        while (at + width <= oldSize) {
            bool matched = false;
            const uint32_t weak = sum.Value();
            if (filter.MayHold(weak)) {
                const auto found = byWeak.find(weak);
                if (found != byWeak.end()) {
                    const uint8_t* data = old.At(at, span);
                    // Hashed once for all the blocks with this weak checksum; each keeps the
                    // first offset whose bytes are its own (a file may repeat blocks).
                    std::optional<std::array<uint8_t, 32>> digest;
                    for (uint32_t index : found->second) {
                        if (source[index] >= 0) continue;
                        if (!digest) digest = StrongOf(data, span);
                        if (std::memcmp(digest->data(), map.Blocks[index].Strong.data(),
                                        map.StrongSize) == 0) {
                            source[index] = at;
                            matched = true;
                        }
                    }
                }
            }
            if (matched) {
                at += width;
                if (at + width <= oldSize) sum.Reset(old.At(at, span), span);
                continue;
            }
            if (at + width >= oldSize) break;
            const uint8_t* window = old.At(at, span + 1);
            sum.Roll(window[0], window[span]);
            ++at;
        }
    }
    // The short last block: where the old file ends the same way, as after a change earlier
    // on, an insertion or a removal.
    if (blocks > 0) {
        const size_t last = blocks - 1;
        const uint32_t length = map.LengthOf(last);
        if (length < span && length > 0 && oldSize >= static_cast<int64_t>(length)) {
            const int64_t at = oldSize - length;
            const uint8_t* data = old.At(at, length);
            if (WeakChecksum(data, length) == map.Blocks[last].Weak &&
                StrongMatches(map, map.Blocks[last], data, length))
                source[last] = at;
        }
    }

    TDeltaPlan plan;
    for (size_t i = 0; i < blocks; ++i)
        AddPiece(plan, static_cast<uint64_t>(i) * span, map.LengthOf(i), source[i]);
    return plan;
}

}  // namespace ns
