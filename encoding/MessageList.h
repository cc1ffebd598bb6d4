#pragma once
// The message list: an ordered list of named, typed entries, the unit of every message,
// with its byte form (header, optionally compressed body, file tail).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/Stream.h"
#include "encoding/Variant.h"

namespace ns {

enum TRefKind : uint8_t {
    rkBoolean = 1,
    rkInteger = 2,
    rkString = 3,
    rkBytes = 5,
    rkStream = 6,
    rkFile = 7,  // on the wire only; loading turns it into rkBytes
    rkInt64 = 8,
    rkPointer = 10,
    rkVariant = 11,
};

inline constexpr uint32_t ListSignature = 0x00FF9ED6;
inline constexpr uint32_t DefaultMinCompressSize = 20480;

// Build setting: 0 selects zlib level 1, 1 the zlib default, 2 level 9.
#ifndef NS_LIST_COMPRESSION_LEVEL
#define NS_LIST_COMPRESSION_LEVEL 0
#endif
inline constexpr int ListCompressionLevel = NS_LIST_COMPRESSION_LEVEL;
int ListZlibLevel();

// Upper bound for an inflated body or file tail; larger data is refused with
// EZCompressionError. Process-wide setting, generous by default.
inline constexpr int64_t kDefaultMaxInflatedSize = int64_t(256) << 20;
void SetMaxInflatedSize(int64_t bytes);
int64_t MaxInflatedSize();

// Upper bound for the entries of one received message list or parameter list; a larger
// count is refused with NsException before anything is allocated for it. An entry costs
// about 13 bytes on the wire but over 100 in memory, so a small compressed packet could
// otherwise ask for gigabytes. Process-wide setting.
inline constexpr int32_t kDefaultMaxListEntries = 1 << 18;
void SetMaxListEntries(int32_t entries);
int32_t MaxListEntries();
// NsException "Too many entries in a list: <count> (at most <limit>)" when count is over
// MaxListEntries.
void CheckListEntryCount(int64_t count);

// One entry. The list owns it; it owns what its kind says.
struct TRefInfo {
    std::string Name;
    int32_t Id = 0;
    std::string Text;  // rkString value; file name of a received rkFile entry
    uint8_t Kind = 0;
    int32_t Size = 0;                 // bytes in Data; -1 for rkPointer
    std::unique_ptr<uint8_t[]> Data;  // Size bytes for every kind but rkString/rkStream/rkPointer
    std::unique_ptr<TStream> Stream;  // rkStream
    uint32_t PointerValue = 0;        // rkPointer: carried unchanged
};

// Stream hook: may replace the body stream (disposing of the old one) and sets isCrypt
// when it transformed the body.
using TOnListStream =
    std::function<void(std::unique_ptr<TMemoryStream>& stream, bool isCompress, bool& isCrypt)>;

// Whatever makes lists and lends them its hooks (the request component).
struct TListStreamHooks {
    TOnListStream OnSendStream;
    TOnListStream OnReceiveStream;
};

class TmList {
public:
    explicit TmList(const TListStreamHooks* owner = nullptr);
    ~TmList();
    TmList(const TmList&) = delete;
    TmList& operator=(const TmList&) = delete;

    void CopyStreamHooks(const TListStreamHooks* owner);

    int Count() const { return static_cast<int>(items_.size()); }
    // Raises EListError("List index out of bounds (<index>)") outside 0..Count-1.
    TRefInfo& Items(int index);
    const TRefInfo& Items(int index) const;
    void SetCapacity(int n);
    void AddEntry(std::unique_ptr<TRefInfo> entry);

    // ASCII-case-insensitive search; sets FoundIndex (-1 when missing).
    bool Find(std::string_view name);
    int FoundIndex() const { return foundIndex_; }
    void Remove(std::string_view name);
    void Delete(int index);
    void Clear();         // ClearEntries, then NextId := 0
    void ClearEntries();  // NextId kept
    void MoveTo(TmList& target);
    void CheckKind(int index, uint8_t kind) const;
    static void CheckKinds(const TRefInfo& entry, std::initializer_list<uint8_t> kinds);

    // Replace-or-add setters.
    void SetString(std::string_view name, const std::string& value);
    void SetInteger(std::string_view name, int32_t value);
    void SetBoolean(std::string_view name, bool value);
    // rkInt64: all eight bytes travel (counters and other values past 32 bits).
    void SetInt64(std::string_view name, int64_t value);
    // The list takes the stream (rkStream); a null stream does nothing at all.
    void SetStream(std::string_view name, std::unique_ptr<TStream> stream);
    // Copies the stream's bytes from position 0 (rkBytes); the caller keeps the stream,
    // whose position ends at its end.
    void SetStream(std::string_view name, TStream& stream);
    void SetVariant(std::string_view name, const Variant& value);

    // Getters by name; a missing name gives the default, a kind mismatch raises
    // Exception("Incompatible data type").
    std::string GetString(std::string_view name, const std::string& def = {});
    int32_t GetInteger(std::string_view name, int32_t def = 0);
    bool GetBoolean(std::string_view name, bool def = false);
    int64_t GetInt64(std::string_view name, int64_t def = 0);
    void GetStream(std::string_view name, TStream& stream);
    Variant GetVariant(std::string_view name, const Variant& def = Variant::Null());

    std::string GetStringAt(int index);
    int32_t GetIntegerAt(int index);
    bool GetBooleanAt(int index);
    int64_t GetInt64At(int index);
    void GetStreamAt(int index, TStream& stream);
    Variant GetVariantAt(int index);

    // Byte form. LoadFromStream clears first and returns false on a wrong zero word or
    // signature; malformed contents raise.
    void SaveToStream(TStream& target);
    bool LoadFromStream(TStream& source);

    int32_t NextId = 0;
    bool Compress = false;
    uint32_t MinCompressSize = DefaultMinCompressSize;
    TOnListStream OnSendStream;
    TOnListStream OnReceiveStream;

private:
    friend struct TmListCodec;
    // Cleared records are kept (a few, with their small blocks) for the next message
    // loaded into or built in the same list.
    struct SpareRecord {
        std::unique_ptr<TRefInfo> entry;
        int32_t blockSize;  // bytes usable in entry->Data
    };
    std::unique_ptr<TRefInfo> NewEntry(std::string_view name, uint8_t kind);
    std::unique_ptr<TRefInfo> TakeRecord(int32_t& blockSize);
    void Recycle(std::unique_ptr<TRefInfo> entry);
    // Data of exactly n bytes (none for 0), reusing a block of blockSize bytes if it fits.
    static void SizeData(TRefInfo& entry, int32_t blockSize, int32_t n);
    void DropEntries(bool keepSpare);

    std::vector<std::unique_ptr<TRefInfo>> items_;
    std::vector<SpareRecord> spare_;
    int64_t spareBytes_ = 0;
    int foundIndex_ = -1;
};

// Body and compression primitives of the byte form.
void WriteListBody(TMemoryStream& body, TmList& list);
// Returns true; fileEntry receives the rkFile entry (now rkBytes) that takes the tail.
bool ReadListBody(TMemoryStream& body, TmList& list, TRefInfo** fileEntry);
void CompressStream(TStream& source, TMemoryStream& target, int level);
void DecompressStream(TStream& source, TMemoryStream& target);

}  // namespace ns
