// Conversions between variant types, after the platform variant's rules.
#include <cmath>
#include <limits>

#include "encoding/Utf.h"
#include "encoding/Variant.h"
#include "encoding/VariantText.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

// Converts a variant to a requested C++ or variant type. AsInt64, AsDouble and AsString each
// branch on the stored type, while AsInteger, AsWideString, AsCurrency and CastTo build largely on
// them and add range checks or a new type number. Text is first brought to UTF-8 by AsString and
// then parsed. A type or text that cannot be converted goes to ThrowCastError, a number outside
// the target's range to ThrowOverflowError, and neither call may return, because no result follows
// it.
bool IsFloatType(uint16_t t) {
    return t == varSingle || t == varDouble || t == varDecimal || t == varDate;
}

// Covers the types whose i64_ is the number itself. Boolean and currency also use i64_, but hold
// 0/1 and ten-thousandths there, so callers must treat them separately.
bool IsIntegerType(uint16_t t) {
    switch (t) {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            return true;
        default:
            return false;
    }
}

// Round half to even, as the platform's float-to-integer conversion does.
bool RoundToInt64(double d, int64_t& out) {
    double r = std::nearbyint(d);
    // The upper limit is exclusive because 2^63 is an exact double but one more than the largest
    // int64_t. Written as a negated range test, it also rejects NaN, which fails every comparison.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(r);
    return true;
}

// Rounds half to even in integer arithmetic, so no digits are lost in a double. 25000 (2.5) gives
// quotient 2 and remainder 5000, and stays 2 as 2 is even; 35000 gives 4 and -35000 gives -4.
int64_t CurrencyToInt64(int64_t cy) {
    int64_t q = cy / 10000, rem = cy % 10000;
    int64_t absRem = rem < 0 ? -rem : rem;
    // The direction comes from the remainder, not the quotient, which is 0 for amounts between -1
    // and 1: -7500 has quotient 0 and must become -1.
    if (absRem > 5000 || (absRem == 5000 && q % 2 != 0)) q += rem < 0 ? -1 : 1;
    return q;
}

}  // namespace

int64_t Variant::AsInt64() const {
    if (IsIntegerType(type_)) return i64_;
    int64_t out = 0;
    switch (type_) {
        case varEmpty:
        case varNull:
            return 0;
        case varBoolean:
            return i64_ ? -1 : 0;
        case varCurrency:
            return CurrencyToInt64(i64_);
        case varFMTBcd:
            if (RoundToInt64(BcdToDouble(AsBcd()), out)) return out;
            ThrowOverflowError(type_, varInt64);
        case varString:
        case varOleStr:
        case varStrArg: {
            std::string text = AsString();
            // The integer parse comes first because a double has only 53 bits of precision:
            // 9007199254740993 would come back as 9007199254740992. Text that fails here, such as
            // a number with a fraction, is tried as a double and rounded.
            if (ParseInt64Text(text, out)) return out;
            double d;
            if (!ParseDoubleText(text, d)) ThrowCastError(type_, varInt64);
            if (RoundToInt64(d, out)) return out;
            ThrowOverflowError(type_, varInt64);
        }
        default:
            // Float types have no case of their own and arrive here together with arrays and
            // opaque types, which are refused.
            if (!IsFloatType(type_)) ThrowCastError(type_, varInt64);
            if (RoundToInt64(dbl_, out)) return out;
            ThrowOverflowError(type_, varInt64);
    }
}

int32_t Variant::AsInteger() const {
    int64_t v = AsInt64();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        ThrowOverflowError(type_, varInteger);
    return static_cast<int32_t>(v);
}

double Variant::AsDouble() const {
    if (IsIntegerType(type_)) return static_cast<double>(i64_);
    if (IsFloatType(type_)) return dbl_;
    switch (type_) {
        case varEmpty:
        case varNull:
            return 0.0;
        case varBoolean:
            return i64_ ? -1.0 : 0.0;
        case varCurrency:
            return static_cast<double>(i64_) / 10000.0;
        case varFMTBcd:
            return BcdToDouble(AsBcd());
        case varString:
        case varOleStr:
        case varStrArg: {
            double d;
            if (!ParseDoubleText(AsString(), d)) ThrowCastError(type_, varDouble);
            return d;
        }
        default:
            ThrowCastError(type_, varDouble);
    }
}

bool Variant::AsBoolean() const {
    // Tests the raw stored number, so even the smallest currency amount, 0.0001 held as 1, is
    // true.
    if (IsIntegerType(type_) || type_ == varBoolean || type_ == varCurrency) return i64_ != 0;
    if (IsFloatType(type_)) return dbl_ != 0.0;
    switch (type_) {
        case varEmpty:
        case varNull:
            return false;
        case varFMTBcd:
            return BcdToDouble(AsBcd()) != 0.0;
        case varString:
        case varOleStr:
        case varStrArg: {
            std::string text = AsString();
            std::string lower;
            // Lowers ASCII letters only, so the match with "true" and "false" ignores case without
            // depending on the locale. Other text must parse as a number.
            for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower == "true") return true;
            if (lower == "false") return false;
            double d;
            if (!ParseDoubleText(text, d)) ThrowCastError(type_, varBoolean);
            return d != 0.0;
        }
        default:
            ThrowCastError(type_, varBoolean);
    }
}

int64_t Variant::AsCurrency() const {
    if (type_ == varCurrency) return i64_;
    // BCD records have their own conversion and do not take the route through AsDouble below.
    if (type_ == varFMTBcd) {
        int64_t cy;
        if (!BcdToCurrency(AsBcd(), cy)) ThrowOverflowError(type_, varCurrency);
        return cy;
    }
    if (IsIntegerType(type_) || type_ == varBoolean) {
        int64_t v = AsInt64();
        // Checked before multiplying, as signed overflow is undefined. The limit is
        // 922337203685477; one more is refused.
        if (v > INT64_MAX / 10000 || v < INT64_MIN / 10000) ThrowOverflowError(type_, varCurrency);
        return v * 10000;
    }
    int64_t out = 0;
    // Floats, dates, text, empty and null come this way: 1.5 becomes 15000. Arrays and opaque
    // types are refused inside AsDouble.
    if (!RoundToInt64(AsDouble() * 10000.0, out)) ThrowOverflowError(type_, varCurrency);
    return out;
}

std::string Variant::AsString() const {
    if (IsIntegerType(type_)) return std::to_string(i64_);
    switch (type_) {
        case varEmpty:
        case varNull:
            return {};
        case varString:
            return str_;
        case varOleStr:
        case varStrArg:
            return Utf16ToUtf8(Wide());
        case varBoolean:
            return i64_ ? "True" : "False";
        case varCurrency:
            return FormatCurrency(i64_);
        case varDate:
            return FormatDate(dbl_);
        case varSingle:
        case varDouble:
        case varDecimal:
            return FormatFloat(dbl_);
        case varFMTBcd:
            return FormatBcd(AsBcd());
        default:
            ThrowCastError(type_, varString);
    }
}

std::u16string Variant::AsWideString() const {
    // Returned directly, because the detour through UTF-8 would replace unpaired surrogates with
    // U+FFFD.
    if (type_ == varOleStr || type_ == varStrArg) return Wide();
    return Utf8ToUtf16(AsString());
}

Variant Variant::CastTo(uint16_t type) const {
    if (type == type_ || type == varVariant) return *this;
    // Checks the range before the caller narrows the value, so nothing is cut off silently. True
    // converts to -1, which fits varSmallint but overflows varByte.
    auto checked = [&](int64_t low, int64_t high) {
        int64_t v = AsInt64();
        if (v < low || v > high) ThrowOverflowError(type_, type);
        return v;
    };
    switch (type) {
        case varEmpty:
            return Variant();
        case varNull:
            return Null();
        case varSmallint:
            return Smallint(static_cast<int16_t>(checked(INT16_MIN, INT16_MAX)));
        case varInteger:
            return Variant(AsInteger());
        case varSingle:
            return Single(static_cast<float>(AsDouble()));
        case varDouble:
            return Variant(AsDouble());
        case varCurrency:
            return Currency(AsCurrency());
        case varDate:
            return Date(AsDouble());
        case varOleStr:
            return Variant(AsWideString());
        case varStrArg:
            return StrArg(AsWideString());
        case varBoolean:
            return Variant(AsBoolean());
        case varDecimal:
            return Decimal(AsDouble());
        case varShortInt:
            return ShortInt(static_cast<int8_t>(checked(INT8_MIN, INT8_MAX)));
        case varByte:
            return Byte(static_cast<uint8_t>(checked(0, UINT8_MAX)));
        case varWord:
            return Word(static_cast<uint16_t>(checked(0, UINT16_MAX)));
        case varLongWord:
            return LongWord(static_cast<uint32_t>(checked(0, UINT32_MAX)));
        case varInt64:
            return Variant(AsInt64());
        case varString:
            return Variant(AsString());
        // Arrays, BCD and opaque types cannot be made from another type; they get through CastTo
        // only by the shortcut at its top.
        default:
            ThrowCastError(type_, type);
    }
}

}  // namespace ns
