#pragma once
// Text helpers shared by the variant conversions and the value encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/Variant.h"

namespace ns {

// "Integer", "OleStr", "Array Byte", ... as conversion errors name the types.
std::string VarTypeName(uint16_t type);
[[noreturn]] void ThrowCastError(uint16_t from, uint16_t to);
[[noreturn]] void ThrowOverflowError(uint16_t from, uint16_t to);

// Decimal integer text: optional leading blanks, an optional sign, digits, nothing else.
bool ParseInt64Text(std::string_view text, int64_t& value);
// Decimal float text, '.' as the separator; blanks around it are allowed.
bool ParseDoubleText(std::string_view text, double& value);

// Up to 15 significant digits, no trailing zeros, exponent as "1E20".
std::string FormatFloat(double value);
// Ten-thousandths as a decimal with up to four places: 15000 gives "1.5".
std::string FormatCurrency(int64_t tenThousandths);
// Days since 1899-12-30 as "yyyy-mm-dd hh:nn:ss" (no time part at midnight, no date part
// for a bare time).
std::string FormatDate(double days);
// Decimal text of a BCD record; EConvertError for a malformed record.
std::string FormatBcd(const TBcd& bcd);

}  // namespace ns
