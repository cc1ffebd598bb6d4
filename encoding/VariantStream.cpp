// Byte encoding of variant values.
#include "encoding/VariantStream.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <limits>

#include "encoding/Coding.h"
#include "encoding/VariantText.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

// Writes and reads variants as a 32-bit type number followed by data whose layout depends on that
// type. WriteVariant and ReadValue mirror each other and must be changed together; arrays of
// variants recurse through both, element by element. Several types are merged on the way, so a
// value may come back with a wider or simpler type than it had. Lengths and counts come before
// their data and are checked against the rest of the stream before memory is reserved.
constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();

std::string Hex4(uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", code);
    return buf;
}

// A count or length larger than what the stream still holds is refused before anything
// is allocated for it.
void NeedBytes(TStream& stream, int64_t count) {
    // A negative count passes this test, so callers deal with the sign first.
    if (count > stream.Remaining()) throw EStreamError("Stream read error");
}

void WriteDouble(TStream& stream, double v) {
    uint8_t b[8];
    // Encodes the bit pattern rather than a rounded text, so the double comes back bit for bit.
    EncodeFixed64(b, std::bit_cast<uint64_t>(v));
    stream.WriteBuffer(b, 8);
}

void WriteInt64(TStream& stream, int64_t v) {
    uint8_t b[8];
    EncodeFixed64(b, static_cast<uint64_t>(v));
    stream.WriteBuffer(b, 8);
}

int64_t ReadInt64(TStream& stream) {
    uint8_t b[8];
    stream.ReadBuffer(b, 8);
    return DecodeFixedInt64(b);
}

double ReadDouble(TStream& stream) {
    return std::bit_cast<double>(ReadInt64(stream));
}

void WriteWide(TStream& stream, const std::u16string& text) {
    // The length is sent in bytes, two per character, so the limit is half the 32-bit maximum.
    if (text.size() > static_cast<size_t>(kMaxCount / 2))
        throw Exception("Wide string too long to encode");
    int32_t count = static_cast<int32_t>(text.size() * 2);
    stream.WriteInt32(count);
    if (count < 1) return;
    // On a little-endian machine the characters already lie in memory as the stream needs them;
    // otherwise the branch below puts the low byte first.
    if constexpr (std::endian::native == std::endian::little) {
        stream.WriteBuffer(text.data(), count);
    } else {
        std::string bytes(count, '\0');
        for (size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
        stream.WriteBuffer(bytes.data(), count);
    }
}

// An odd count comes only from a faulty peer: all its bytes are consumed, the last one is
// dropped. A count below 1 gives the empty string, as for 8-bit strings.
std::u16string ReadWide(TStream& stream) {
    int32_t count = stream.ReadInt32();
    if (count <= 0) return {};
    NeedBytes(stream, count);
    std::string bytes(static_cast<size_t>(count), '\0');
    stream.ReadBuffer(bytes.data(), count);
    // Integer division drops the odd byte: a count of 5 consumes five bytes and gives two
    // characters.
    std::u16string text(static_cast<size_t>(count) / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    return text;
}

// Declared ahead because values and arrays of variants read each other recursively.
Variant ReadValue(TStream& stream, int depth);

Variant ReadArrayOfVariants(TStream& stream, int depth) {
    int32_t low = stream.ReadInt32();
    int32_t high = stream.ReadInt32();
    // Worked out in 64 bits, as the full 32-bit range holds 4294967296 elements. Bounds 0 and -1
    // give 0, an empty array; a high bound lower still is refused.
    int64_t count = int64_t(high) - low + 1;
    if (count < 0) throw NsException("Invalid variant array bounds");
    // The outermost array has depth 0, so 64 levels are accepted and the 65th is refused. This
    // bounds the recursion that a peer's data can cause.
    if (depth >= kMaxVariantDepth) throw NsException("Variant arrays nested too deeply");
    NeedBytes(stream, count * 4);  // every element has at least its type code
    if (count > MaxArrayElements()) {
        throw NsException("Variant array too large: " + std::to_string(count) +
                          " elements (at most " + std::to_string(MaxArrayElements()) + ")");
    }
    std::vector<Variant> items;
    items.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) items.push_back(ReadValue(stream, depth + 1));
    // The result is an array of varVariant whatever element type the code named, since each
    // element carries its own type number.
    return Variant::Array(varVariant, low, std::move(items));
}

Variant ReadValue(TStream& stream, int depth) {
    int32_t code = stream.ReadInt32();
    switch (code) {
        case varEmpty:
        // Empty and null both come back as null.
        case varNull:
            return Variant::Null();
        case varSmallint:
        case varShortInt: {
            uint8_t b[2];
            stream.ReadBuffer(b, 2);
            // The cast restores the sign: bytes FE FF give 65534, which becomes -2. A varShortInt
            // is also sent in two bytes and comes back as varSmallint.
            return Variant::Smallint(static_cast<int16_t>(b[0] | b[1] << 8));
        }
        case varInteger:
            return Variant(stream.ReadInt32());
        case varSingle:
        case varDouble:
        case varDecimal:
            return Variant(ReadDouble(stream));
        case varCurrency:
            return Variant::Currency(ReadInt64(stream));
        case varDate:
            return Variant::Date(ReadDouble(stream));
        case varOleStr:
        case varStrArg:
            return Variant(ReadWide(stream));
        case varBoolean:
            return Variant(stream.ReadByte() != 0);
        case varByte:
            return Variant::Byte(stream.ReadByte());
        case varWord:
        case varLongWord:
            return Variant::LongWord(stream.ReadUInt32());
        case varInt64: {
            std::string text = ReadLongString(stream);
            int64_t value = 0;
            // Empty text counts as 0; other text must parse as a whole number.
            if (!text.empty() && !ParseInt64Text(text, value))
                throw EConvertError("'" + text + "' is not a valid integer value");
            return Variant(value);
        }
        case varString:
            return Variant(ReadLongString(stream));
        case varFMTBcd: {
            TBcd bcd;
            // The fields are read one by one, 1 + 1 + 32 = 34 bytes. WriteVariant never produces
            // this form, because it sends BCD values as currency.
            stream.ReadBuffer(&bcd.Precision, 1);
            stream.ReadBuffer(&bcd.SignSpecialPlaces, 1);
            stream.ReadBuffer(bcd.Fraction, sizeof bcd.Fraction);
            return Variant::Bcd(bcd);
        }
        case varArray | varByte:
            return ReadByteArray(stream);
        default:
            // Accepts 0x2001 to 0x2FFF. The byte array 0x2011 lies in that range too, but has its
            // own case above because its layout differs.
            if (code > varArray && code < 0x3000) return ReadArrayOfVariants(stream, depth);
            throw NsException("Invalid data format to load: $" + Hex4(static_cast<uint32_t>(code)));
    }
}

}  // namespace

namespace {
// Atomic because the limit is shared by the whole process and may be set while another thread is
// reading.
std::atomic<int64_t> gMaxArrayElements{kDefaultMaxArrayElements};
}  // namespace

void SetMaxArrayElements(int64_t elements) {
    // A negative limit becomes 0, which lets only empty arrays through.
    gMaxArrayElements = std::max<int64_t>(elements, 0);
}

int64_t MaxArrayElements() {
    return gMaxArrayElements;
}

void WriteVariant(const Variant& value, TStream& stream) {
    uint16_t t = value.VType();
    // Both are held as doubles and are sent as varDouble, so they read back as that type.
    if (t == varSingle || t == varDecimal) t = varDouble;
    int64_t currency = 0;
    if (t == varFMTBcd) {
        // Converted before the type number is written, so a BCD value out of currency range fails
        // with nothing yet in the stream.
        if (!BcdToCurrency(value.AsBcd(), currency)) throw Exception("Failed to serialize BCD");
        t = varCurrency;
    } else if (t == varCurrency) {
        currency = value.AsCurrency();
    }
    stream.WriteInt32(t);
    switch (t) {
        case varEmpty:
        case varNull:
            return;
        case varSmallint:
        case varShortInt: {
            // Takes the low 16 bits of the sign-extended value: -2 is sent as FE FF, for
            // varShortInt as well.
            auto v = static_cast<uint16_t>(value.AsInt64());
            uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
            stream.WriteBuffer(b, 2);
            return;
        }
        case varInteger:
            stream.WriteInt32(value.AsInteger());
            return;
        case varDouble:
        case varDate:
            WriteDouble(stream, value.AsDouble());
            return;
        case varCurrency:
            WriteInt64(stream, currency);
            return;
        case varOleStr:
        case varStrArg:
            WriteWide(stream, value.AsWideString());
            return;
        case varBoolean:
            stream.WriteByte(value.AsBoolean() ? 1 : 0);
            return;
        case varByte:
            stream.WriteByte(static_cast<uint8_t>(value.AsInt64()));
            return;
        case varWord:
        case varLongWord:
            // A varWord is widened to four bytes and reads back as varLongWord.
            stream.WriteUInt32(static_cast<uint32_t>(value.AsInt64()));
            return;
        case varInt64:
            // Sent as decimal text with a length in front, which is what ReadValue parses for this
            // type.
            WriteLongString(std::to_string(value.AsInt64()), stream);
            return;
        case varString:
            WriteLongString(value.AsString(), stream);
            return;
        case varArray | varByte:
            WriteByteArray(value, stream);
            return;
        default:
            if (t > varArray && t < 0x3000) {
                WriteVariantArray(value, stream);
                return;
            }
            throw NsException("Invalid data format to save: $" + Hex4(t));
    }
}

Variant ReadVariant(TStream& stream) {
    return ReadValue(stream, 0);
}

// Writes bounds and elements but no type number; WriteVariant puts that in front. An empty array
// with low bound 0 is sent as 0 and -1.
void WriteVariantArray(const Variant& value, TStream& stream) {
    stream.WriteInt32(value.LowBound());
    stream.WriteInt32(value.HighBound());
    for (const Variant& item : value.Elements()) WriteVariant(item, stream);
}

// Counterpart of WriteVariantArray: the stream must stand at the low bound, past any type number.
Variant ReadVariantArray(TStream& stream) {
    return ReadArrayOfVariants(stream, 0);
}

// Written as its element count and bytes whatever its low bound, so the count always
// matches the bytes that follow; it reads back with bounds 0..n-1.
void WriteByteArray(const Variant& value, TStream& stream) {
    // A value of another type, an excessive size and a failed write all end in the same
    // NsException.
    try {
        const std::vector<uint8_t>& bytes = value.Bytes();
        if (bytes.size() > static_cast<size_t>(kMaxCount)) throw Exception("too large");
        stream.WriteInt32(static_cast<int32_t>(bytes.size()));
        stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    } catch (const std::exception&) {
        throw NsException("Error on saving byte array");
    }
}

Variant ReadByteArray(TStream& stream) {
    int32_t count = stream.ReadInt32();
    // An empty byte array therefore comes back as null, not as an array without elements.
    if (count == 0) return Variant::Null();
    if (count < 0) throw NsException("Invalid byte array size");
    NeedBytes(stream, count);
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    stream.ReadBuffer(bytes.data(), count);
    return Variant::ByteArray(std::move(bytes));
}

Variant StreamToByteArray(TMemoryStream& stream) {
    if (stream.GetSize() == 0) return Variant::Null();
    const uint8_t* p = stream.Memory();
    // Copies the contents, so the result does not depend on the stream afterwards.
    return Variant::ByteArray(std::vector<uint8_t>(p, p + stream.GetSize()));
}

// Writes a four-byte length and then the raw bytes without a terminator, so text with embedded
// zero bytes survives.
void WriteLongString(const std::string& value, TStream& stream) {
    if (value.size() > static_cast<size_t>(kMaxCount)) throw Exception("String too long to encode");
    stream.WriteInt32(static_cast<int32_t>(value.size()));
    stream.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

std::string ReadLongString(TStream& stream) {
    int32_t count = stream.ReadInt32();
    // A negative length is read as an empty string, whereas ReadByteArray throws on one.
    if (count <= 0) return {};
    NeedBytes(stream, count);
    std::string text(static_cast<size_t>(count), '\0');
    stream.ReadBuffer(text.data(), count);
    return text;
}

}  // namespace ns
