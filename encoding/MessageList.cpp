// Entry operations of the message list: setters, getters, search and maintenance.
#include "encoding/MessageList.h"

#include <cstring>
#include <limits>

#include "encoding/Coding.h"
#include "encoding/MemoryStreamCast.h"
#include "encoding/StreamPool.h"
#include "encoding/VariantStream.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

constexpr int kInitialRoom = 32;

// Only a to z are folded, by subtracting 32: "Id" matches "ID" because 'd' (100) becomes 68. Other
// bytes, UTF-8 text included, must be equal.
bool SameNameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return true;
}

[[noreturn]] void ThrowIncompatible() {
    throw Exception("Incompatible data type");
}

// Size is a 32-bit field, so a longer text or stream is recorded as 2147483647 instead of wrapping
// to a negative number.
int32_t ClampedSize(int64_t size) {
    return static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

// Limits for Recycle. The first bounds the spare records themselves; the next two decide only
// whether a record keeps its data block.
constexpr size_t kMaxSpareRecords = 32;
constexpr int32_t kMaxSpareBlock = 16384;
constexpr int64_t kMaxSpareBytes = 65536;
constexpr size_t kMaxSpareText = 256;

// Memory streams go back through ReleaseStream (and so to the stream pool when it is on);
// other streams are destroyed.
void ReleaseOwnedStream(TRefInfo& entry) {
    if (!entry.Stream) return;
    if (entry.Kind == rkStream) {
        if (auto* mem = AsMemoryStream(entry.Stream.get())) {
            // Ownership has to leave the entry before the pointer is wrapped again, or two owners
            // would free the same stream.
            entry.Stream.release();
            ReleaseStream(std::unique_ptr<TMemoryStream>(mem), false);
            return;
        }
    }
    entry.Stream.reset();
}

// clear() keeps the capacity, so one long text would stay allocated in a spare record; swapping
// with an empty string gives the memory back.
void ResetText(std::string& text) {
    if (text.capacity() > kMaxSpareText)
        std::string().swap(text);
    else
        text.clear();
}

}  // namespace

TmList::TmList(const TListStreamHooks* owner) {
    items_.reserve(kInitialRoom);
    CopyStreamHooks(owner);
}

TmList::~TmList() {
    Clear();
}

void TmList::CopyStreamHooks(const TListStreamHooks* owner) {
    if (owner) {
        OnSendStream = owner->OnSendStream;
        OnReceiveStream = owner->OnReceiveStream;
    } else {
        OnSendStream = nullptr;
        OnReceiveStream = nullptr;
    }
}

TRefInfo& TmList::Items(int index) {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return *items_[static_cast<size_t>(index)];
}

const TRefInfo& TmList::Items(int index) const {
    return const_cast<TmList*>(this)->Items(index);
}

void TmList::SetCapacity(int n) {
    if (n > 0) items_.reserve(static_cast<size_t>(n));
}

// Appends the entry as it is, with no name check and no new Id. Two entries of one name can
// therefore coexist, and Find returns the first.
void TmList::AddEntry(std::unique_ptr<TRefInfo> entry) {
    if (entry) items_.push_back(std::move(entry));
}

// The index stored here is a plain position. Deleting and replacing entries shifts the others
// without updating it, so use it before the list changes again.
bool TmList::Find(std::string_view name) {
    foundIndex_ = -1;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (SameNameAscii(items_[i]->Name, name)) {
            foundIndex_ = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

void TmList::Remove(std::string_view name) {
    if (Find(name)) Delete(foundIndex_);
}

void TmList::Delete(int index) {
    Items(index);  // range check
    std::unique_ptr<TRefInfo> entry = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
    Recycle(std::move(entry));
}

void TmList::Clear() {
    ClearEntries();
    NextId = 0;
}

void TmList::ClearEntries() {
    DropEntries(true);
}

void TmList::DropEntries(bool keepSpare) {
    // Working from the back also sets the order of reuse: entries 0, 1, 2 are recycled as 2, 1, 0,
    // and TakeRecord, which takes the last spare first, hands them out as 0, 1, 2. A message of
    // the same shape thus tends to meet blocks that fit.
    while (!items_.empty()) {
        std::unique_ptr<TRefInfo> entry = std::move(items_.back());
        items_.pop_back();
        if (keepSpare)
            Recycle(std::move(entry));
        else if (entry)
            ReleaseOwnedStream(*entry);
    }
    if (items_.capacity() > static_cast<size_t>(kInitialRoom)) {
        std::vector<std::unique_ptr<TRefInfo>>().swap(items_);
        items_.reserve(kInitialRoom);
    }
}

void TmList::Recycle(std::unique_ptr<TRefInfo> entry) {
    if (!entry) return;
    ReleaseOwnedStream(*entry);
    if (spare_.size() >= kMaxSpareRecords) return;  // freed
    // Size stands in for the block's length, so Data must hold at least Size bytes. A 16-byte
    // block reused for an integer has Size 4 and counts as 4 from then on.
    int32_t block = entry->Data ? std::max<int32_t>(entry->Size, 0) : 0;
    // A block over a limit is freed while its record is still kept. With 60000 spare bytes, a
    // 10000-byte block would make 70000, over 65536, so it goes.
    if (block == 0 || block > kMaxSpareBlock || spareBytes_ + block > kMaxSpareBytes) {
        entry->Data.reset();
        block = 0;
    }
    ResetText(entry->Name);
    ResetText(entry->Text);
    entry->Id = 0;
    entry->Kind = 0;
    entry->Size = 0;
    entry->PointerValue = 0;
    if (spare_.capacity() == 0) spare_.reserve(kMaxSpareRecords);
    spare_.push_back({std::move(entry), block});
    spareBytes_ += block;
}

// blockSize tells how many bytes of the record's Data can be reused, 0 for a fresh record. It is
// passed separately because Recycle has reset Size to 0.
std::unique_ptr<TRefInfo> TmList::TakeRecord(int32_t& blockSize) {
    if (spare_.empty()) {
        blockSize = 0;
        return std::make_unique<TRefInfo>();
    }
    SpareRecord spare = std::move(spare_.back());
    spare_.pop_back();
    spareBytes_ -= spare.blockSize;
    blockSize = spare.blockSize;
    return std::move(spare.entry);
}

// A 16-byte block serves n = 4, while a 4-byte block is replaced for n = 8. Either way the
// contents are leftover or uninitialised, so the caller must write all n bytes.
void TmList::SizeData(TRefInfo& entry, int32_t blockSize, int32_t n) {
    if (n <= 0)
        entry.Data.reset();
    else if (!entry.Data || blockSize < n)
        entry.Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
}

// Only the pointers move, so entries keep their order, Ids and addresses. Moving a list onto
// itself must stop early, or clearing the target would destroy the entries.
void TmList::MoveTo(TmList& target) {
    if (&target == this) return;
    target.Clear();
    target.items_.reserve(items_.size());
    for (auto& entry : items_) target.items_.push_back(std::move(entry));
    items_.clear();
}

void TmList::CheckKind(int index, uint8_t kind) const {
    if (Items(index).Kind != kind) ThrowIncompatible();
}

void TmList::CheckKinds(const TRefInfo& entry, std::initializer_list<uint8_t> kinds) {
    if (entry.Kind > 15) ThrowIncompatible();
    for (uint8_t k : kinds)
        if (entry.Kind == k) return;
    ThrowIncompatible();
}

// Common start of the setters. An old entry of that name is removed first, so a replaced value
// moves to the end under a new Id: with a, b, c as 0 to 2, setting a again gives b, c, a, where a
// is now 3. The setter itself must append the result.
std::unique_ptr<TRefInfo> TmList::NewEntry(std::string_view name, uint8_t kind) {
    Remove(name);
    int32_t blockSize;
    auto entry = TakeRecord(blockSize);
    // Fixed-width values reuse a spare block; other kinds set their own data.
    SizeData(*entry, blockSize,
             kind == rkInteger   ? 4
             : kind == rkInt64   ? 8
             : kind == rkBoolean ? 1
                                 : 0);
    entry->Id = NextId++;
    entry->Name.assign(name);
    entry->Kind = kind;
    return entry;
}

// ---- setters ----

void TmList::SetString(std::string_view name, const std::string& value) {
    auto entry = NewEntry(name, rkString);
    entry->Text = value;
    entry->Size = ClampedSize(static_cast<int64_t>(value.size()));
    items_.push_back(std::move(entry));
}

void TmList::SetInteger(std::string_view name, int32_t value) {
    auto entry = NewEntry(name, rkInteger);
    EncodeFixedInt32(entry->Data.get(), value);
    // NewEntry sized Data but left Size at 0. Without this line GetIntegerAt would take the entry
    // for a short one and return 0.
    entry->Size = 4;
    items_.push_back(std::move(entry));
}

void TmList::SetInt64(std::string_view name, int64_t value) {
    auto entry = NewEntry(name, rkInt64);
    EncodeFixedInt64(entry->Data.get(), value);
    entry->Size = 8;
    items_.push_back(std::move(entry));
}

void TmList::SetBoolean(std::string_view name, bool value) {
    auto entry = NewEntry(name, rkBoolean);
    entry->Data[0] = value ? 1 : 0;
    entry->Size = 1;
    items_.push_back(std::move(entry));
}

void TmList::SetStream(std::string_view name, std::unique_ptr<TStream> stream) {
    if (!stream) return;
    TStream* raw = stream.get();
    // The caller may pass the very stream this entry owns. The entry lets go of it first, since
    // NewEntry removes the old entry and would otherwise free the stream about to be stored.
    if (Find(name) && items_[static_cast<size_t>(foundIndex_)]->Stream.get() == raw)
        items_[static_cast<size_t>(foundIndex_)]->Stream.release();  // handed back in
    auto entry = NewEntry(name, rkStream);
    entry->Size = ClampedSize(stream->GetSize());
    entry->Stream = std::move(stream);
    items_.push_back(std::move(entry));
}

void TmList::SetStream(std::string_view name, TStream& stream) {
    // Copied before the old entry goes: the stream may be that entry's own.
    int64_t size = stream.GetSize();
    // Refused rather than clamped, because Size must equal the number of bytes in Data.
    if (size > std::numeric_limits<int32_t>::max())
        throw Exception("Stream too large for a message entry");
    std::unique_ptr<uint8_t[]> block;
    if (size > 0) {
        block = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
        stream.SetPosition(0);
        stream.ReadBuffer(block.get(), size);
    }
    auto entry = NewEntry(name, rkBytes);
    entry->Data = std::move(block);
    entry->Size = static_cast<int32_t>(size);
    items_.push_back(std::move(entry));
}

void TmList::SetVariant(std::string_view name, const Variant& value) {
    TMemoryStream encoded;
    WriteVariant(value, encoded);  // an encoding error leaves the list unchanged
    auto entry = NewEntry(name, rkVariant);
    int64_t size = encoded.GetSize();
    entry->Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
    std::memcpy(entry->Data.get(), encoded.Memory(), static_cast<size_t>(size));
    entry->Size = static_cast<int32_t>(size);
    items_.push_back(std::move(entry));
}

// ---- getters ----

std::string TmList::GetString(std::string_view name, const std::string& def) {
    return Find(name) ? GetStringAt(foundIndex_) : def;
}

int32_t TmList::GetInteger(std::string_view name, int32_t def) {
    return Find(name) ? GetIntegerAt(foundIndex_) : def;
}

bool TmList::GetBoolean(std::string_view name, bool def) {
    return Find(name) ? GetBooleanAt(foundIndex_) : def;
}

int64_t TmList::GetInt64(std::string_view name, int64_t def) {
    return Find(name) ? GetInt64At(foundIndex_) : def;
}

void TmList::GetStream(std::string_view name, TStream& stream) {
    if (Find(name)) GetStreamAt(foundIndex_, stream);
}

Variant TmList::GetVariant(std::string_view name, const Variant& def) {
    return Find(name) ? GetVariantAt(foundIndex_) : def;
}

std::string TmList::GetStringAt(int index) {
    CheckKind(index, rkString);
    return Items(index).Text;
}

// Received entries may be shorter than the value: such an entry reads as 0 / false
// instead of being read past its end.
int32_t TmList::GetIntegerAt(int index) {
    CheckKind(index, rkInteger);
    const TRefInfo& e = Items(index);
    return e.Size >= 4 ? DecodeFixedInt32(e.Data.get()) : 0;
}

bool TmList::GetBooleanAt(int index) {
    CheckKind(index, rkBoolean);
    const TRefInfo& e = Items(index);
    return e.Size >= 1 && e.Data[0] != 0;
}

// Eight bytes when the entry holds them; entries of 4..7 bytes keep the older reading of
// four bytes widened with their sign.
int64_t TmList::GetInt64At(int index) {
    CheckKind(index, rkInt64);
    const TRefInfo& e = Items(index);
    if (e.Size >= 8) return DecodeFixedInt64(e.Data.get());
    // Four bytes that hold -1 give -1 here, not 4294967295.
    if (e.Size >= 4) return DecodeFixedInt32(e.Data.get());
    return 0;
}

void TmList::GetStreamAt(int index, TStream& stream) {
    TRefInfo& e = Items(index);
    CheckKinds(e, {rkBytes, rkStream});
    if (e.Kind == rkStream) {
        // A count of 0 makes CopyFrom rewind the owned stream and copy all of it, so repeated
        // calls give the same bytes. The target is written at its current position.
        if (e.Stream) stream.CopyFrom(*e.Stream, 0);
        return;
    }
    if (e.Size > 0) stream.WriteBuffer(e.Data.get(), e.Size);
}

Variant TmList::GetVariantAt(int index) {
    TRefInfo& e = Items(index);
    CheckKinds(e, {rkBytes, rkVariant});
    if (e.Kind == rkBytes) {
        if (e.Size <= 0) return Variant::Null();
        return Variant::ByteArray(std::vector<uint8_t>(e.Data.get(), e.Data.get() + e.Size));
    }
    TMemoryStream encoded;
    if (e.Size > 0) encoded.WriteBuffer(e.Data.get(), e.Size);
    // Writing left the position at the end; without the rewind ReadVariant would find nothing to
    // read.
    encoded.SetPosition(0);
    return ReadVariant(encoded);
}

}  // namespace ns
