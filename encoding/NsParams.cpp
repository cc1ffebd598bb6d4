// Parameter lists and their stream layout (plain and extended).
#include "encoding/NsParams.h"

#include <algorithm>

#include "encoding/VariantStream.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

// Stands where a plain list has its count, which is not negative, so the first word tells the two
// layouts apart.
constexpr int32_t kExtendedMarker = -1;
// 1 + 4 + 4 + 1 + 4 bytes for a record with an empty name. It serves only to bound the reservation
// in LoadFromStream.
constexpr int64_t kMinParamSize = 14;  // type, name count, size, param type, value code

// Names compare with ASCII letters folded; other bytes (UTF-8 text) compare by value.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
               return fold(x) == fold(y);
           });
}

}  // namespace

// Each parameter is allocated on its own, so the returned reference survives later additions and
// ends with Clear. Duplicate names are accepted; FindParam returns the first.
TnsParam& TnsParams::CreateParam(std::string_view name, const Variant& value, uint8_t paramType) {
    auto p = std::make_unique<TnsParam>();
    p->Name.assign(name);
    p->Value = value;
    p->ParamType = paramType;
    p->Owner = this;
    items_.push_back(std::move(p));
    return *items_.back();
}

TnsParam& TnsParams::AddParam(std::string_view name, const Variant& value) {
    return CreateParam(name, value, 1);
}

TnsParam& TnsParams::Items(int index) {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return *items_[static_cast<size_t>(index)];
}

TnsParam* TnsParams::FindParam(std::string_view name) {
    for (auto& p : items_)
        if (SameName(p->Name, name)) return p.get();
    return nullptr;
}

Variant TnsParams::ParamValue(std::string_view name, const Variant& def) {
    TnsParam* p = FindParam(name);
    return p ? p->Value : def;
}

void TnsParams::Clear() {
    items_.clear();
    Extended = false;
}

// LoadFromStream reads the fields back in exactly this order, so the two must change together.
// ExtraFlag travels only in the extended layout.
void TnsParams::SaveToStream(TStream& stream) {
    if (Extended) stream.WriteInt32(kExtendedMarker);
    stream.WriteInt32(Count());
    for (auto& p : items_) {
        stream.WriteByte(p->DataType);
        WriteLongString(p->Name, stream);
        stream.WriteUInt32(p->Size);
        stream.WriteByte(p->ParamType);
        if (Extended) stream.WriteByte(p->ExtraFlag);
        WriteVariant(p->Value, stream);
    }
}

// A failure keeps the parameters read so far, the failing one included.
void TnsParams::LoadFromStream(TStream& stream) {
    Clear();
    int32_t count = stream.ReadInt32();
    // A negative first word selects the extended layout and the real count follows: -1, 2
    // announces two extended parameters.
    if (count < 0) {
        count = stream.ReadInt32();
        Extended = true;
    }
    if (count < 0) throw NsException("Invalid parameter count");
    // Reserves no more than the remaining bytes could hold: a count of 1000000 with 140 bytes left
    // reserves room for 10.
    items_.reserve(static_cast<size_t>(
        std::min<int64_t>(count, std::max<int64_t>(stream.Remaining(), 0) / kMinParamSize)));
    for (int32_t i = 0; i < count; ++i) {
        // Checked as records come rather than up front, so that what was read is kept.
        if (i == MaxListEntries()) CheckListEntryCount(count);
        auto owned = std::make_unique<TnsParam>();
        TnsParam& p = *owned;
        p.Owner = this;
        p.DataType = stream.ReadByte();
        // Appended as soon as the type byte is read, so a record that breaks off later stays in
        // the list with the fields it got.
        items_.push_back(std::move(owned));
        int32_t nameLength = stream.ReadInt32();
        if (nameLength < 0) throw NsException("Invalid parameter name length");
        // Checked before the resize, so a wrong length is refused without allocating for it.
        if (nameLength > stream.Remaining()) throw EStreamError("Stream read error");
        p.Name.resize(static_cast<size_t>(nameLength));
        stream.ReadBuffer(p.Name.data(), nameLength);
        p.Size = stream.ReadUInt32();
        p.ParamType = stream.ReadByte();
        if (Extended) p.ExtraFlag = stream.ReadByte();
        p.Value = ReadVariant(stream);
    }
}

void TnsParams::SaveToList(std::string_view name, TmList& list) {
    auto stream = std::make_unique<TMemoryStream>();
    SaveToStream(*stream);
    // The list takes the stream with its position at the end; GetStreamAt rewinds it when the
    // entry is read.
    list.SetStream(name, std::move(stream));
}

void TnsParams::LoadFromList(std::string_view name, TmList& list) {
    Clear();
    TMemoryStream bytes;
    list.GetStream(name, bytes);
    // A missing entry and an empty one both end here, leaving this list cleared.
    if (bytes.GetSize() == 0) return;
    bytes.SetPosition(0);
    LoadFromStream(bytes);
}

}  // namespace ns
