#pragma once
// The variant value: a dynamically typed value carrying a 16-bit type number (the OLE
// Automation numbering plus 72 wide-string argument, 256 8-bit string, 271 BCD).
// Arrays are one-dimensional, with signed bounds; the array bit 0x2000 is added to the
// element type. Values are immutable once built and cheap to copy.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ns {

enum VarType : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varDispatch = 0x0009,
    varError = 0x000A,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varUnknown = 0x000D,
    varDecimal = 0x000E,
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varStrArg = 0x0048,
    varString = 0x0100,
    varFMTBcd = 0x010F,
    varSQLTimeStamp = 0x0110,
    varArray = 0x2000,
    varByRef = 0x4000,
};

// Packed-decimal number record, 34 bytes on the wire.
struct TBcd {
    uint8_t Precision = 0;          // number of decimal digits held
    uint8_t SignSpecialPlaces = 0;  // bit 7: negative; bits 0..5: digits after the point
    uint8_t Fraction[32] = {};      // two digits per byte, high nibble first
    bool operator==(const TBcd&) const = default;
};

class Variant {
public:
    Variant();                         // empty
    Variant(int32_t v);                // varInteger
    Variant(int64_t v);                // varInt64
    Variant(double v);                 // varDouble
    Variant(bool v);                   // varBoolean
    Variant(const std::string& v);     // varString (8-bit)
    Variant(const char* v);            // varString (8-bit)
    Variant(const std::u16string& v);  // varOleStr

    static Variant Null();
    static Variant Smallint(int16_t v);
    static Variant ShortInt(int8_t v);
    static Variant Byte(uint8_t v);
    static Variant Word(uint16_t v);
    static Variant LongWord(uint32_t v);
    static Variant Single(float v);
    static Variant Decimal(double v);                 // held as a double
    static Variant Currency(int64_t tenThousandths);  // amount times 10000
    static Variant Date(double days);                 // days since 1899-12-30
    static Variant StrArg(const std::u16string& v);   // type 72
    static Variant Bcd(const TBcd& v);
    // Array of 8-bit unsigned integers (type 0x2011) with bounds low..low+size-1.
    static Variant ByteArray(std::vector<uint8_t> bytes, int32_t low = 0);
    // Array of elementType (0x2000 | elementType) with bounds low..low+items.size()-1.
    static Variant Array(uint16_t elementType, int32_t low, std::vector<Variant> items);
    // A value that only carries a type number, for types the encoding refuses
    // (interfaces, by-reference values, SQL time stamps ...).
    static Variant Opaque(uint16_t type);

    uint16_t VType() const { return type_; }
    bool IsEmpty() const { return type_ == varEmpty; }
    bool IsNull() const { return type_ == varNull; }
    bool IsEmptyOrNull() const { return type_ == varEmpty || type_ == varNull; }
    bool IsArray() const { return (type_ & varArray) != 0; }

    // Conversions in the manner of the platform's variant: numbers and strings convert
    // into each other; empty and null become 0, false or "". Impossible conversions
    // raise EConvertError. True converts to the number -1 and to the text "True";
    // floats convert to integers rounded half to even.
    int64_t AsInt64() const;
    int32_t AsInteger() const;
    double AsDouble() const;
    bool AsBoolean() const;
    int64_t AsCurrency() const;    // ten-thousandths, rounded to nearest
    std::string AsString() const;  // wide strings as UTF-8
    std::u16string AsWideString() const;
    const TBcd& AsBcd() const;  // only for varFMTBcd values
    // The value converted to another scalar type (integers are range-checked); varVariant
    // and the value's own type give the value unchanged.
    Variant CastTo(uint16_t type) const;

    // Arrays.
    int32_t LowBound() const;
    int32_t HighBound() const;                     // LowBound()-1 when empty
    const std::vector<uint8_t>& Bytes() const;     // type 0x2011
    const std::vector<Variant>& Elements() const;  // any other array
    const Variant& Element(int32_t index) const;   // by bound-based index; not 0x2011

    // Same type and same value (arrays element by element).
    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

private:
    struct ArrayData;
    struct OfType {};
    Variant(OfType, uint16_t type) : type_(type), i64_(0) {}
    const std::u16string& Wide() const;
    const ArrayData& Arr() const;

    uint16_t type_ = varEmpty;
    union {
        int64_t i64_;  // every integer type, Boolean (0/1) and currency
        double dbl_;   // floats, decimals and dates
    };
    std::string str_;  // varString
    // By type: the wide text (varOleStr, varStrArg), the BCD record or the array data.
    std::shared_ptr<const void> heap_;
};

// Converts a BCD record to a double / to ten-thousandths (false when out of range).
double BcdToDouble(const TBcd& bcd);
bool BcdToCurrency(const TBcd& bcd, int64_t& tenThousandths);

}  // namespace ns
