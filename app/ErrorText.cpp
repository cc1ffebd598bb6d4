/*
 * Compares the last byte as unsigned, so text ending in a non-ASCII UTF-8 character also gets its
 * full stop.
 */
#include "app/ErrorText.h"

namespace ns {

std::string WithFullStop(const std::string& text) {
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') return text + ".";
    return text;
}

}  // namespace ns
