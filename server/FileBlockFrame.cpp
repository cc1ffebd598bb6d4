#include "server/FileBlockFrame.h"

#include <cstring>
#include <stdexcept>

#include "encoding/Coding.h"
#include "encoding/ListFormat.h"

namespace ns {

namespace {

// The signature word, as the encoder writes it.
constexpr uint32_t kSignature = ListSignature;
// Smaller blocks are read in: a copy of a few KiB costs less than the calls around a
// sendfile.
constexpr int32_t kMinFilePart = 16 << 10;

bool Writable(const TRefInfo& entry) {
    return entry.Kind != rkStream && entry.Kind != rkPointer && entry.Kind != rkFile;
}

int64_t EntryHeadSize(const TRefInfo& entry) {
    return 4 + 4 + static_cast<int64_t>(entry.Name.size()) + 1;
}

int64_t EntrySize(const TRefInfo& entry) {
    const int64_t payload = entry.Kind == rkString
                                ? 4 + static_cast<int64_t>(entry.Text.size())
                                : 4 + static_cast<int64_t>(std::max<int32_t>(entry.Size, 0));
    return EntryHeadSize(entry) + payload;
}

uint8_t* PutInt32(uint8_t* at, int32_t value) {
    EncodeFixedInt32(at, value);
    return at + 4;
}

uint8_t* PutBytes(uint8_t* at, const void* data, size_t size) {
    if (size > 0) std::memcpy(at, data, size);
    return at + size;
}

uint8_t* PutHead(uint8_t* at, const TRefInfo& entry) {
    at = PutInt32(at, entry.Id);
    at = PutInt32(at, static_cast<int32_t>(entry.Name.size()));
    at = PutBytes(at, entry.Name.data(), entry.Name.size());
    *at++ = entry.Kind;
    return at;
}

// One whole entry of a kind that holds its value in Text or Data.
uint8_t* PutEntry(uint8_t* at, const TRefInfo& entry) {
    at = PutHead(at, entry);
    if (entry.Kind == rkString) {
        at = PutInt32(at, static_cast<int32_t>(entry.Text.size()));
        return PutBytes(at, entry.Text.data(), entry.Text.size());
    }
    const int32_t size = std::max<int32_t>(entry.Size, 0);
    if (size > 0 && !entry.Data) throw std::logic_error("message entry without its data");
    at = PutInt32(at, size);
    return PutBytes(at, entry.Data.get(), static_cast<size_t>(size));
}

}  // namespace

uint8_t* TFileBlockFrame::Reserve(const TmList& list) {
    const int count = list.Count();
    if (count == 0) throw std::logic_error("no entry to place bytes in");
    const TRefInfo& last = list.Items(count - 1);
    if (last.Data || last.Kind != rkBytes || last.Size < 0)
        throw std::logic_error("the placed entry must be empty bytes");
    int64_t offset = start_ + list_format::kHeaderSize + list_format::kBodyHeaderSize;
    for (int i = 0; i + 1 < count; ++i) {
        const TRefInfo& entry = list.Items(i);
        if (!Writable(entry)) throw std::logic_error("entry kind not written around a block");
        offset += EntrySize(entry);
    }
    offset += EntryHeadSize(last) + 4;
    placed_ = &last;
    placedIndex_ = count - 1;
    dataOffset_ = offset;
    reserved_ = last.Size;
    // Room for a few small entries behind the block as well, so that finishing rarely grows
    // the frame (which would move the bytes).
    frame_.Reserve(offset + reserved_ + 256);
    frame_.SetSize(offset + reserved_);
    return frame_.Memory() + offset;
}

bool TFileBlockFrame::LeaveInFile(int fd, int64_t offset) {
    if (!part_ || !placed_ || reserved_ < kMinFilePart) return false;
    *part_ = TFilePart{fd, offset, dataOffset_, reserved_};
    return true;
}

bool TFileBlockFrame::Holds(const TmList& list) const {
    if (!placed_ || list.Count() <= placedIndex_ || &list.Items(placedIndex_) != placed_)
        return false;
    if (placed_->Data || placed_->Size < 0 || placed_->Size > reserved_) return false;
    // A block left in its file is sent whole.
    if (part_ && part_->Present() && placed_->Size != reserved_) return false;
    for (int i = 0; i < list.Count(); ++i)
        if (i != placedIndex_ && !Writable(list.Items(i))) return false;
    return true;
}

void TFileBlockFrame::Finish(const TmList& list) {
    if (!Holds(list)) throw std::logic_error("the list no longer holds the placed block");
    const int count = list.Count();
    int64_t before = list_format::kBodyHeaderSize;
    for (int i = 0; i < placedIndex_; ++i) before += EntrySize(list.Items(i));
    before += EntryHeadSize(*placed_) + 4;
    // The entries before the block may have changed value, never size.
    if (start_ + list_format::kHeaderSize + before != dataOffset_)
        throw std::logic_error("the entries before the block changed size");
    int64_t after = 0;
    for (int i = placedIndex_ + 1; i < count; ++i) after += EntrySize(list.Items(i));
    const int64_t bodySize = before + placed_->Size + after;

    const int64_t end = dataOffset_ + placed_->Size + after;
    frame_.SetSize(end);
    uint8_t* const base = frame_.Memory();
    // Header: zero word, signature, flags and reserved bytes, body length.
    uint8_t* at = base + start_;
    std::memset(at, 0, list_format::kHeaderSize + list_format::kBodyReservedSize);
    EncodeFixed32(at + list_format::kSignatureOffset, kSignature);
    EncodeFixedInt32(at + list_format::kBodyLengthOffset, static_cast<int32_t>(bodySize));
    at += list_format::kHeaderSize + list_format::kBodyReservedSize;
    at = PutInt32(at, count);
    for (int i = 0; i < placedIndex_; ++i) at = PutEntry(at, list.Items(i));
    at = PutHead(at, *placed_);
    at = PutInt32(at, placed_->Size);
    at += placed_->Size;  // the bytes already there
    for (int i = placedIndex_ + 1; i < count; ++i) at = PutEntry(at, list.Items(i));
    frame_.SetPosition(end);
}

void TFileBlockFrame::Abandon() {
    frame_.SetSize(start_);
    frame_.SetPosition(start_);
    placed_ = nullptr;
    placedIndex_ = -1;
    if (part_) *part_ = TFilePart{};
}

}  // namespace ns
