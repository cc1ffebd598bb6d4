// The byte form of a message list: header, optionally compressed body, file tail.
#include <algorithm>
#include <cstring>
#include <limits>

#include "encoding/Coding.h"
#include "encoding/ListFormat.h"
#include "encoding/MemoryStreamCast.h"
#include "encoding/MessageList.h"
#include "encoding/Zlib.h"
#include "system/Cleanup.h"
#include "system/NsErrors.h"

namespace ns {

using namespace list_format;

namespace {

constexpr int64_t kMinEntrySize = 13;  // id, name count, kind, 4-byte payload field
// Entry sizes and the stored body length travel as signed 32-bit fields, so a larger body could
// not be described by its header.
constexpr int64_t kMaxBodySize = std::numeric_limits<int32_t>::max();

[[noreturn]] void ThrowShort() {
    throw EStreamError("Stream read error");
}

// Bounds-checked reading over a memory range.
class BodyReader {
public:
    BodyReader(const uint8_t* data, size_t size) : begin_(data), p_(data), end_(data + size) {}

    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    size_t Consumed() const { return static_cast<size_t>(p_ - begin_); }
    void Need(size_t n) const {
        // Comparing with the bytes left, instead of advancing first, keeps a huge n from forming a
        // pointer past the range.
        if (Left() < n) ThrowShort();
    }
    void Skip(size_t n) {
        Need(n);
        p_ += n;
    }
    const uint8_t* Take(size_t n) {
        Need(n);
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    int32_t I32() { return DecodeFixedInt32(Take(4)); }
    uint8_t U8() { return *Take(1); }
    // Into an existing string, so that its storage can be reused.
    void LongString(std::string& out) {
        int32_t n = I32();
        if (n <= 0) {
            out.clear();
            return;
        }
        const uint8_t* at = Take(static_cast<size_t>(n));
        out.assign(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
    }

private:
    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
};

// Bounds-checked writing into memory sized beforehand.
class BodyWriter {
public:
    BodyWriter(uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t* Take(size_t n) {
        // BodySize and FillBody are two separate passes; an entry that grew in between, such as a
        // stream still being written, ends here instead of running past the buffer.
        if (static_cast<size_t>(end_ - p_) < n)
            throw Exception("Message entry changed while saving");
        uint8_t* at = p_;
        p_ += n;
        return at;
    }
    void I32(int32_t v) { EncodeFixedInt32(Take(4), v); }
    void U32(uint32_t v) { EncodeFixed32(Take(4), v); }
    void U8(uint8_t v) { *Take(1) = v; }
    void Bytes(const void* data, size_t n) {
        // An empty entry may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(Take(n), data, n);
    }
    void LongString(const std::string& s) {
        I32(static_cast<int32_t>(s.size()));
        Bytes(s.data(), s.size());
    }

private:
    uint8_t* p_;
    uint8_t* end_;
};

int64_t StreamSize(const TRefInfo& e) {
    return e.Stream ? e.Stream->GetSize() : 0;
}

// Has to match the switch in FillBody case by case, length field included: a pointer is four bare
// bytes, the other kinds are a 4-byte length plus their bytes. A negative Size counts as 0 in
// both.
int64_t PayloadSize(const TRefInfo& e) {
    switch (e.Kind) {
        case rkString:
            return 4 + static_cast<int64_t>(e.Text.size());
        case rkPointer:
            return 4;
        case rkStream:
            return 4 + StreamSize(e);
        default:
            return 4 + std::max<int32_t>(e.Size, 0);
    }
}

// Measures the body exactly so that its buffer can be sized once. A list holding one integer named
// "Age" gives 28 for the body header, then 4 + 4 + 3 + 1 for id, name length, name and kind, then
// 4 + 4 for the payload: 48 bytes.
int64_t BodySize(TmList& list) {
    int64_t size = kBodyHeaderSize;
    for (int i = 0; i < list.Count(); ++i) {
        const TRefInfo& e = list.Items(i);
        size += 4 + 4 + static_cast<int64_t>(e.Name.size()) + 1 + PayloadSize(e);
        // This bound is also what lets FillBody narrow the measured lengths to int32_t without
        // loss.
        if (size > kMaxBodySize) throw Exception("Message list too large to save");
    }
    return size;
}

void FillBody(BodyWriter& w, TmList& list) {
    std::memset(w.Take(kBodyReservedSize), 0, kBodyReservedSize);
    w.I32(list.Count());
    for (int i = 0; i < list.Count(); ++i) {
        TRefInfo& e = list.Items(i);
        w.I32(e.Id);
        w.LongString(e.Name);
        switch (e.Kind) {
            case rkString:
                w.U8(rkString);
                w.LongString(e.Text);
                break;
            case rkPointer:
                w.U8(rkPointer);
                w.U32(e.PointerValue);
                break;
            case rkStream: {
                // Always the whole stream, wherever its position stands.
                w.U8(rkBytes);
                int64_t size = StreamSize(e);
                w.I32(static_cast<int32_t>(size));
                if (size == 0) break;
                uint8_t* at = w.Take(static_cast<size_t>(size));
                if (auto* mem = AsMemoryStream(e.Stream.get())) {
                    std::memcpy(at, mem->Memory(), static_cast<size_t>(size));
                    mem->SetPosition(size);
                } else {
                    e.Stream->SetPosition(0);
                    e.Stream->ReadBuffer(at, size);
                }
                break;
            }
            default: {
                // A file entry has no tail to go with it here; its bytes go as rkBytes.
                w.U8(e.Kind == rkFile ? uint8_t{rkBytes} : e.Kind);
                int32_t size = std::max<int32_t>(e.Size, 0);
                // Size and Data are plain public fields, so a caller can set one without the
                // other; copying from null is refused here.
                if (size > 0 && !e.Data) throw Exception("Message entry without its data");
                w.I32(size);
                w.Bytes(e.Data.get(), static_cast<size_t>(size));
                break;
            }
        }
    }
}

// Writes the body at the stream's position, growing it as needed.
void WriteBodyAt(TMemoryStream& body, TmList& list, int64_t size) {
    int64_t pos = body.Position();
    if (pos + size > body.GetSize()) body.SetSize(pos + size);
    // Memory() is read after SetSize, because growing the stream may move its buffer.
    BodyWriter w(body.Memory() + pos, static_cast<size_t>(size));
    FillBody(w, list);
    body.SetPosition(pos + size);
}

// The whole header at list, the zero word included.
void StoreHeader(uint8_t* list, bool isCompress, bool isCrypt, int64_t bodySize) {
    std::memset(list, 0, kHeaderSize);
    EncodeFixed32(list + kSignatureOffset, ListSignature);
    list[kCompressFlagOffset] = isCompress ? 1 : 0;
    list[kCryptFlagOffset] = isCrypt ? 1 : 0;
    EncodeFixedInt32(list + kBodyLengthOffset, static_cast<int32_t>(bodySize));
}

// The tail carries no length of its own: whatever is left in the source belongs to the file entry,
// so a list with a file entry has to be the last thing in its stream.
void ReadFileTail(TStream& source, bool isCompress, TRefInfo& file) {
    int64_t left = std::max<int64_t>(source.Remaining(), 0);
    if (!isCompress) {
        if (left > kMaxBodySize) throw NsException("File tail too large");
        if (left > 0) {
            file.Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(left));
            source.ReadBuffer(file.Data.get(), left);
        }
        file.Size = static_cast<int32_t>(left);
        return;
    }
    TMemoryStream inflated;
    // Size is an int32_t, so the process-wide limit is capped at 2147483647 even if it was set
    // higher; the default of 268435456 applies as it is.
    int64_t limit = std::min(MaxInflatedSize(), kMaxBodySize);
    if (auto* mem = AsMemoryStream(&source)) {
        InflateInto(mem->Memory() + mem->Position(), static_cast<size_t>(left), inflated, limit);
        mem->Seek(0, SeekOrigin::End);
    } else {
        TMemoryStream raw;
        raw.SetSize(left);
        source.ReadBuffer(raw.Memory(), left);
        InflateInto(raw.Memory(), static_cast<size_t>(left), inflated, limit);
    }
    int64_t n = inflated.GetSize();
    if (n > 0) {
        file.Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
        std::memcpy(file.Data.get(), inflated.Memory(), static_cast<size_t>(n));
    }
    file.Size = static_cast<int32_t>(n);
}

}  // namespace

// Stands outside the unnamed namespace because TmList names ns::TmListCodec as a friend; that
// friendship opens items_, TakeRecord and SizeData to the parser.
struct TmListCodec {
    static size_t ParseBody(const uint8_t* data, size_t size, TmList& list, TRefInfo** fileEntry);
};

// Entries straight from the bytes into their records; returns the bytes consumed.
size_t TmListCodec::ParseBody(const uint8_t* data, size_t size, TmList& list,
                              TRefInfo** fileEntry) {
    BodyReader r(data, size);
    r.Skip(kBodyReservedSize);
    int32_t count = r.I32();
    if (count < 0) throw NsException("Invalid entry count in message list");
    // An entry takes at least 13 bytes, so 130 remaining bytes can hold 10 entries at most and a
    // count of 11 is refused. This check and the configured limit both come before reserve, so an
    // unchecked count never sizes an allocation.
    if (static_cast<int64_t>(count) > static_cast<int64_t>(r.Left()) / kMinEntrySize) ThrowShort();
    CheckListEntryCount(count);
    list.items_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        int32_t blockSize;
        // The record may come from the list's spares with a data block still attached; blockSize
        // says how much of it is usable. It joins the list only once fully read, so a failure
        // midway leaves just the complete entries before it.
        auto e = list.TakeRecord(blockSize);
        e->Id = r.I32();
        r.LongString(e->Name);
        e->Kind = r.U8();
        switch (e->Kind) {
            case rkString:
                r.LongString(e->Text);
                e->Data.reset();
                break;
            case rkPointer:
                e->PointerValue = DecodeFixed32(r.Take(4));
                e->Size = -1;
                e->Data.reset();
                break;
            case rkFile:
                // Only the last file entry receives the tail; earlier ones stay empty.
                r.LongString(e->Text);
                e->Kind = rkBytes;
                e->Data.reset();
                // The pointer stays valid after push_back, since moving the unique_ptr, or a
                // growth of items_, does not move the record itself.
                if (fileEntry) *fileEntry = e.get();
                break;
            default: {
                // A received rkStream entry can only be bytes.
                if (e->Kind == rkStream) e->Kind = rkBytes;
                int32_t n = r.I32();
                if (n < 0) throw NsException("Invalid entry size in message list");
                // The bytes are claimed before SizeData allocates, so a length larger than the
                // rest of the body raises first.
                const uint8_t* at = r.Take(static_cast<size_t>(n));
                TmList::SizeData(*e, blockSize, n);
                if (n > 0) std::memcpy(e->Data.get(), at, static_cast<size_t>(n));
                e->Size = n;
                break;
            }
        }
        list.items_.push_back(std::move(e));
    }
    return r.Consumed();
}

void WriteListBody(TMemoryStream& body, TmList& list) {
    WriteBodyAt(body, list, BodySize(list));
}

bool ReadListBody(TMemoryStream& body, TmList& list, TRefInfo** fileEntry) {
    if (fileEntry) *fileEntry = nullptr;
    int64_t pos = body.Position();
    int64_t left = std::max<int64_t>(body.GetSize() - pos, 0);
    size_t used =
        TmListCodec::ParseBody(body.Memory() + pos, static_cast<size_t>(left), list, fileEntry);
    body.SetPosition(pos + static_cast<int64_t>(used));
    return true;
}

void TmList::SaveToStream(TStream& target) {
    // The zero word goes first; the rest of the header once the body is known.
    target.WriteInt32(0);
    const int64_t bodySize = BodySize(*this);
    // The threshold looks at the plain body, before any hook, and is exclusive: with the default,
    // 20480 bytes stay uncompressed and 20481 are deflated. Zero removes the threshold, provided
    // Compress is set.
    const bool compress = Compress && (MinCompressSize == 0 || bodySize > int64_t(MinCompressSize));

    // Common case: plain body appended to a memory stream, written in place.
    auto* mem = AsMemoryStream(&target);
    // The position must be at the end because SetSize below fixes the stream's end right behind
    // the new body, which would cut off anything that followed.
    if (!compress && !OnSendStream && mem && mem->Position() == mem->GetSize()) {
        const int64_t list = mem->Position() - kZeroWordSize;
        // If filling the body raises, the stream shrinks back to end at the zero word, as if the
        // rest had not been begun.
        auto truncate = Cleanup([&] { mem->SetSize(list + kZeroWordSize); });
        mem->SetSize(list + kHeaderSize + bodySize);
        StoreHeader(mem->Memory() + list, false, false, bodySize);
        mem->SetPosition(list + kHeaderSize);
        WriteBodyAt(*mem, *this, bodySize);
        truncate.Cancel();
        return;
    }

    auto body = std::make_unique<TMemoryStream>();
    WriteBodyAt(*body, *this, bodySize);
    body->SetPosition(0);
    bool isCrypt = false;
    if (OnSendStream) {
        // The hook gets the uncompressed body and may swap the stream or change its size, so
        // everything after this call uses body->GetSize() instead of bodySize.
        OnSendStream(body, compress, isCrypt);
        if (!body) throw Exception("Stream hook left no body");
        body->SetPosition(0);
    }
    // Everything behind the zero word, which went out first.
    uint8_t header[kHeaderSize] = {};
    uint8_t* const rest = header + kSignatureOffset;
    constexpr int64_t kRestSize = kHeaderSize - kSignatureOffset;
    if (compress && mem) {
        // Deflated straight behind the header; the length is filled in afterwards.
        const int64_t list = mem->Position() - kZeroWordSize;
        mem->WriteBuffer(rest, kRestSize);
        DeflateInto(body->Memory(), static_cast<size_t>(body->GetSize()), *mem, ListZlibLevel());
        int64_t stored = mem->Position() - list - kHeaderSize;
        if (stored > kMaxBodySize) throw Exception("Message list too large to save");
        // The header is found by offset again, because deflating may have grown the stream and
        // moved its memory.
        StoreHeader(mem->Memory() + list, true, isCrypt, stored);
        mem->Seek(0, SeekOrigin::End);
        return;
    }
    // Any other target receives its header once, before the body, so the body is packed in memory
    // first to learn its length.
    if (compress) {
        auto packed = std::make_unique<TMemoryStream>();
        CompressStream(*body, *packed, ListZlibLevel());
        body = std::move(packed);
    }
    int64_t stored = body->GetSize();
    if (stored > kMaxBodySize) throw Exception("Message list too large to save");
    StoreHeader(header, compress, isCrypt, stored);
    target.WriteBuffer(rest, kRestSize);
    target.WriteBuffer(body->Memory(), stored);
    target.Seek(0, SeekOrigin::End);
}

bool TmList::LoadFromStream(TStream& source) {
    Clear();
    auto* mem = AsMemoryStream(&source);
    // A wrong zero word consumes only itself, a wrong signature the header up to the length.
    uint8_t header[kHeaderSize];
    // A memory stream with at least 28 bytes left is checked by peeking; a shorter one takes the
    // field-by-field branch, which can still return false for a wrong zero word before the missing
    // bytes matter.
    if (mem && mem->Remaining() >= kHeaderSize) {
        std::memcpy(header, mem->Memory() + mem->Position(), kHeaderSize);
        if (DecodeFixedInt32(header + kZeroWordOffset) != 0) {
            mem->Seek(kZeroWordSize, SeekOrigin::Current);
            return false;
        }
        if (DecodeFixed32(header + kSignatureOffset) != ListSignature) {
            mem->Seek(kBodyLengthOffset, SeekOrigin::Current);
            return false;
        }
        mem->Seek(kHeaderSize, SeekOrigin::Current);
    } else {
        source.ReadBuffer(header + kZeroWordOffset, kZeroWordSize);
        if (DecodeFixedInt32(header + kZeroWordOffset) != 0) return false;
        source.ReadBuffer(header + kSignatureOffset, kBodyLengthOffset - kSignatureOffset);
        if (DecodeFixed32(header + kSignatureOffset) != ListSignature) return false;
        source.ReadBuffer(header + kBodyLengthOffset, kBodyLengthSize);
    }
    const bool isCompress = ListIsCompressed(header, kHeaderSize);
    bool isCrypt = header[kCryptFlagOffset] != 0;

    int32_t stored = DecodeFixedInt32(header + kBodyLengthOffset);
    if (stored < 0) throw NsException("Invalid message list size");
    // Checked before the body buffer is sized, so a truncated stream cannot ask for up to 2 GB.
    if (stored > source.Remaining()) ThrowShort();

    TRefInfo* file = nullptr;
    // Without the crypt flag the receive hook is not called at all; with the flag but no hook, the
    // body is parsed as it stands.
    const bool hook = isCrypt && OnReceiveStream;
    if (mem && !isCompress && !hook) {
        // Entries are read straight out of the source.
        int64_t pos = mem->Position();
        TmListCodec::ParseBody(mem->Memory() + pos, static_cast<size_t>(stored), *this, &file);
        // Moves by the declared length, not by what the parser consumed, so a file tail is looked
        // for right behind the body.
        mem->SetPosition(pos + stored);
    } else {
        auto body = std::make_unique<TMemoryStream>();
        if (mem) {
            int64_t pos = mem->Position();
            if (isCompress)
                InflateInto(mem->Memory() + pos, static_cast<size_t>(stored), *body,
                            MaxInflatedSize());
            else
                body->WriteBuffer(mem->Memory() + pos, stored);
            mem->SetPosition(pos + stored);
        } else {
            body->SetSize(stored);
            source.ReadBuffer(body->Memory(), stored);
            if (isCompress) {
                auto inflated = std::make_unique<TMemoryStream>();
                InflateInto(body->Memory(), static_cast<size_t>(stored), *inflated,
                            MaxInflatedSize());
                body = std::move(inflated);
            }
        }
        body->SetPosition(0);
        if (hook) {
            // Mirrors saving, where the hook ran before compression: here the body is already
            // inflated when the hook sees it.
            OnReceiveStream(body, isCompress, isCrypt);
            if (!body) throw Exception("Stream hook left no body");
            body->SetPosition(0);
        }
        ReadListBody(*body, *this, &file);
    }
    // The tail follows the list's compress flag but does not pass through the receive hook.
    if (file) ReadFileTail(source, isCompress, *file);
    return true;
}

}  // namespace ns
