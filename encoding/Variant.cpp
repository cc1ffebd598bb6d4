// Construction, access and comparison of variant values.
#include "encoding/Variant.h"

#include <cstdint>

#include "encoding/VariantText.h"
#include "system/NsErrors.h"

namespace ns {

// Builds variant values, hands out their contents and compares them. Constructors and factories
// set a type number plus the one storage slot that belongs to it: the integer/double union, the
// 8-bit string, or the type-erased heap pointer for wide text, BCD records and arrays. Accessors
// choose the slot and the cast by type number alone, so the two must always be set together.
// Arrays are stored here with their low bound and one of two vectors, picked by whether the
// element type is byte.
struct Variant::ArrayData {
    int32_t low = 0;
    std::vector<uint8_t> bytes;  // type 0x2011
    std::vector<Variant> items;  // every other array type
};

namespace {

// The high bound low + count - 1 must be a 32-bit number as well.
void CheckBounds(int32_t low, size_t count) {
    // The sum is done in 64 bits so that it cannot wrap. With low 2147483647 one element is
    // accepted, while two would need the high bound 2147483648 and are refused.
    if (static_cast<int64_t>(low) + static_cast<int64_t>(count) - 1 > INT32_MAX)
        throw EConvertError("Variant array bounds out of range");
}

}  // namespace

Variant::Variant() : type_(varEmpty), i64_(0) {}
Variant::Variant(int32_t v) : type_(varInteger), i64_(v) {}
Variant::Variant(int64_t v) : type_(varInt64), i64_(v) {}
Variant::Variant(double v) : type_(varDouble), dbl_(v) {}
// Stored as 1 for true; the numeric conversions turn it into -1 later.
Variant::Variant(bool v) : type_(varBoolean), i64_(v ? 1 : 0) {}
Variant::Variant(const std::string& v) : type_(varString), i64_(0), str_(v) {}
// A null pointer gives an empty string, since building a std::string from null is undefined.
Variant::Variant(const char* v) : type_(varString), i64_(0), str_(v ? v : "") {}
// Copies of the variant share this one immutable text through the pointer.
Variant::Variant(const std::u16string& v)
    : type_(varOleStr), i64_(0), heap_(std::make_shared<const std::u16string>(v)) {}

Variant Variant::Null() {
    return Variant(OfType{}, varNull);
}

Variant Variant::Smallint(int16_t v) {
    Variant r(OfType{}, varSmallint);
    r.i64_ = v;
    return r;
}

Variant Variant::ShortInt(int8_t v) {
    Variant r(OfType{}, varShortInt);
    r.i64_ = v;
    return r;
}

Variant Variant::Byte(uint8_t v) {
    Variant r(OfType{}, varByte);
    r.i64_ = v;
    return r;
}

Variant Variant::Word(uint16_t v) {
    Variant r(OfType{}, varWord);
    r.i64_ = v;
    return r;
}

Variant Variant::LongWord(uint32_t v) {
    Variant r(OfType{}, varLongWord);
    r.i64_ = v;
    return r;
}

Variant Variant::Single(float v) {
    Variant r(OfType{}, varSingle);
    r.dbl_ = v;
    return r;
}

Variant Variant::Decimal(double v) {
    Variant r(OfType{}, varDecimal);
    r.dbl_ = v;
    return r;
}

Variant Variant::Currency(int64_t tenThousandths) {
    Variant r(OfType{}, varCurrency);
    r.i64_ = tenThousandths;
    return r;
}

Variant Variant::Date(double days) {
    Variant r(OfType{}, varDate);
    r.dbl_ = days;
    return r;
}

Variant Variant::StrArg(const std::u16string& v) {
    Variant r(v);
    // Only the type number changes, because varOleStr and varStrArg keep their text in the same
    // form and are both read through Wide().
    r.type_ = varStrArg;
    return r;
}

Variant Variant::Bcd(const TBcd& v) {
    Variant r(OfType{}, varFMTBcd);
    r.heap_ = std::make_shared<const TBcd>(v);
    return r;
}

Variant Variant::ByteArray(std::vector<uint8_t> bytes, int32_t low) {
    CheckBounds(low, bytes.size());
    auto data = std::make_shared<ArrayData>();
    data->low = low;
    data->bytes = std::move(bytes);
    Variant r(OfType{}, varArray | varByte);
    r.heap_ = std::move(data);
    return r;
}

Variant Variant::Array(uint16_t elementType, int32_t low, std::vector<Variant> items) {
    // Lets the caller pass the element type with or without the array bit: 0x200C and 0x000C both
    // mean an array of variants.
    elementType &= ~varArray;
    // Byte arrays are handed to ByteArray so that type 0x2011 keeps its data in the bytes vector,
    // where HighBound and Bytes look for it.
    if (elementType == varByte) {
        std::vector<uint8_t> bytes;
        bytes.reserve(items.size());
        for (const Variant& item : items) bytes.push_back(static_cast<uint8_t>(item.AsInt64()));
        return ByteArray(std::move(bytes), low);
    }
    CheckBounds(low, items.size());
    auto data = std::make_shared<ArrayData>();
    data->low = low;
    data->items = std::move(items);
    // Brings every element to the declared type and throws if one cannot be converted. With
    // varVariant the elements keep their own types.
    for (Variant& item : data->items) item = item.CastTo(elementType);
    Variant r(OfType{}, varArray | elementType);
    r.heap_ = std::move(data);
    return r;
}

Variant Variant::Opaque(uint16_t type) {
    return Variant(OfType{}, type);
}

// Does no check of its own: the caller must already know that the type is varOleStr or varStrArg.
const std::u16string& Variant::Wide() const {
    return *static_cast<const std::u16string*>(heap_.get());
}

const Variant::ArrayData& Variant::Arr() const {
    // The pointer is tested too, because Opaque can make a value with an array type number and no
    // data behind it.
    if (!IsArray() || !heap_) throw EConvertError("Variant is not an array");
    return *static_cast<const ArrayData*>(heap_.get());
}

const TBcd& Variant::AsBcd() const {
    if (type_ != varFMTBcd) ThrowCastError(type_, varFMTBcd);
    return *static_cast<const TBcd*>(heap_.get());
}

int32_t Variant::LowBound() const {
    return Arr().low;
}

int32_t Variant::HighBound() const {
    const ArrayData& a = Arr();
    size_t n = type_ == (varArray | varByte) ? a.bytes.size() : a.items.size();
    // Three elements from low bound 1 give 3; an empty array with low bound 5 gives 4.
    return static_cast<int32_t>(a.low + static_cast<int64_t>(n) - 1);
}

const std::vector<uint8_t>& Variant::Bytes() const {
    if (type_ != (varArray | varByte)) ThrowCastError(type_, varArray | varByte);
    return Arr().bytes;
}

const std::vector<Variant>& Variant::Elements() const {
    if (type_ == (varArray | varByte)) ThrowCastError(type_, varArray | varVariant);
    return Arr().items;
}

const Variant& Variant::Element(int32_t index) const {
    const std::vector<Variant>& items = Elements();
    // Subtracts in 64 bits, since index 2147483647 with low bound -1 would overflow 32. With low
    // bound -2, index 0 is position 2.
    int64_t i = int64_t(index) - Arr().low;
    if (i < 0 || i >= static_cast<int64_t>(items.size()))
        throw EListError("Variant or safe array index out of bounds");
    return items[static_cast<size_t>(i)];
}

bool Variant::operator==(const Variant& other) const {
    // No conversion takes place, so a varInteger 5 and a varInt64 5 are unequal.
    if (type_ != other.type_) return false;
    if (IsArray()) {
        if (!heap_ || !other.heap_) return heap_ == other.heap_;
        const ArrayData& a = Arr();
        const ArrayData& b = other.Arr();
        // Equal types fill the same vector, so the other one is empty on both sides and compares
        // equal.
        return a.low == b.low && a.bytes == b.bytes && a.items == b.items;
    }
    switch (type_) {
        case varEmpty:
        case varNull:
            return true;
        case varSingle:
        case varDouble:
        case varDecimal:
        case varDate:
            // Plain floating-point comparison, so a NaN is unequal even to itself.
            return dbl_ == other.dbl_;
        case varSmallint:
        case varInteger:
        case varCurrency:
        case varBoolean:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            return i64_ == other.i64_;
        case varString:
            return str_ == other.str_;
        case varOleStr:
        case varStrArg:
            return Wide() == other.Wide();
        case varFMTBcd:
            return AsBcd() == other.AsBcd();
        default:
            return true;  // opaque values carry only their type
    }
}

}  // namespace ns
