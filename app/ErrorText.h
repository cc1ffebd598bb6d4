#pragma once
#include <string>

namespace ns {

// The text an error box shows: a full stop is added when the last character sorts
// after "." (letters and digits do; a closing parenthesis or a line break does not).
std::string WithFullStop(const std::string& text);

}  // namespace ns
