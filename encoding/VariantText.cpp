/*
 * Names variant type codes, turns numbers, currency amounts and day counts into text, and parses
 * number text back. The functions keep no state between calls. The parsers report bad text by
 * returning false and leave raising to their caller, while the two throw helpers build their
 * messages from VarTypeName.
 */
#include "encoding/VariantText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "encoding/Variant.h"
#include "system/NsErrors.h"

namespace ns {

// The array flag is cleared before the recursive call, so the recursion goes one level deep. A
// code without a name comes out as four hex digits, which is the most a uint16_t needs.
std::string VarTypeName(uint16_t type) {
    if (type & varArray) return "Array " + VarTypeName(type & ~varArray);
    switch (type) {
        case varEmpty:
            return "Empty";
        case varNull:
            return "Null";
        case varSmallint:
            return "Smallint";
        case varInteger:
            return "Integer";
        case varSingle:
            return "Single";
        case varDouble:
            return "Double";
        case varCurrency:
            return "Currency";
        case varDate:
            return "Date";
        case varOleStr:
            return "OleStr";
        case varDispatch:
            return "Dispatch";
        case varError:
            return "Error";
        case varBoolean:
            return "Boolean";
        case varVariant:
            return "Variant";
        case varUnknown:
            return "Unknown";
        case varDecimal:
            return "Decimal";
        case varShortInt:
            return "ShortInt";
        case varByte:
            return "Byte";
        case varWord:
            return "Word";
        case varLongWord:
            return "LongWord";
        case varInt64:
            return "Int64";
        case varStrArg:
            return "StrArg";
        case varString:
            return "String";
        case varFMTBcd:
            return "FMTBcd";
        case varSQLTimeStamp:
            return "SQLTimeStamp";
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "$%04X", type);
            return buf;
        }
    }
}

void ThrowCastError(uint16_t from, uint16_t to) {
    throw EConvertError("Could not convert variant of type (" + VarTypeName(from) +
                        ") into type (" + VarTypeName(to) + ")");
}

void ThrowOverflowError(uint16_t from, uint16_t to) {
    throw EConvertError("Overflow while converting variant of type (" + VarTypeName(from) +
                        ") into type (" + VarTypeName(to) + ")");
}

namespace {

// Strips spaces and tabs only; a line break stays and makes ParseDoubleText fail. The result still
// points into the caller's text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Blanks are skipped at the front only, so "12 " fails the end check. The value may be written
// even when the result is false: "12x" stores 12 first, so use it only after true.
bool ParseInt64Text(std::string_view text, int64_t& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the plus has to go first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

// The sign is taken off by hand and applied at the end, so the digit check also turns down a
// second sign as in "+-5". A number outside the range of double returns false.
bool ParseDoubleText(std::string_view text, double& value) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars also takes "inf" and "nan", which are not numbers here.
    if (text.empty() ||
        !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (negative) value = -value;
    return true;
}

// printf writes exponents with a sign and at least two digits; the tail is rebuilt so that "1e+20"
// becomes "1E20" and "1e-07" becomes "1E-7".
std::string FormatFloat(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    std::string s(buf);
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    std::string sign;
    if (exponent[0] == '-' || exponent[0] == '+') {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
    }
    // The min keeps the last digit even if the exponent were all zeros, where find_first_not_of
    // gives npos.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "E" + sign + exponent;
}

std::string FormatCurrency(int64_t tenThousandths) {
    // Negating as unsigned also works for the lowest int64_t, which has no positive counterpart.
    uint64_t magnitude = tenThousandths < 0 ? 0 - static_cast<uint64_t>(tenThousandths)
                                            : static_cast<uint64_t>(tenThousandths);
    std::string s = std::to_string(magnitude / 10000);
    uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        char buf[8];
        // The padding keeps leading zeros of the fraction: 10005 gives "0005" and so "1.0005",
        // while 15000 gives "5000", cut to "5".
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(fraction));
        std::string f(buf);
        f.erase(f.find_last_not_of('0') + 1);
        s += "." + f;
    }
    return tenThousandths < 0 ? "-" + s : s;
}

// The fraction counts forward from its day even for negative values: -1.25 is day -1 at a quarter
// of a day, "1899-12-29 06:00:00". Values beyond 3e6 days are printed as plain numbers, which
// keeps the integer casts in range.
std::string FormatDate(double days) {
    if (!std::isfinite(days) || std::fabs(days) > 3e6) return FormatFloat(days);
    double whole = std::trunc(days);
    auto ms = static_cast<int64_t>(std::llround(std::fabs(days - whole) * 86400000.0));
    auto day = static_cast<int64_t>(whole);
    // Rounding to milliseconds can fill up a whole day; it is carried away from zero, so
    // 1.999999999999 becomes day 2 at midnight.
    if (ms >= 86400000) {
        ms -= 86400000;
        day += days < 0 ? -1 : 1;
    }
    std::string out;
    if (day != 0 || ms == 0) {
        // Civil date from a day count (days since 1970-01-01 after the shift).
        int64_t z = day - 25569 + 719468;
        // An era is 400 years of 146097 days. The adjustment for negative z makes the division
        // round down, so doe stays within 0 to 146096.
        int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        int64_t doe = z - era * 146097;
        int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        // Months count from March, which puts the leap day at the end of the year; January and
        // February therefore belong to the next civil year below. Day 0 gives era 4, yoe 299, doy
        // 304 and mp 9, hence 1899-12-30.
        int64_t mp = (5 * doy + 2) / 153;
        int64_t d = doy - (153 * mp + 2) / 5 + 1;
        int64_t m = mp < 10 ? mp + 3 : mp - 9;
        int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
        char buf[80];
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                      static_cast<long long>(m), static_cast<long long>(d));
        out = buf;
    }
    if (ms != 0) {
        int64_t secs = ms / 1000;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                      static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

}  // namespace ns
