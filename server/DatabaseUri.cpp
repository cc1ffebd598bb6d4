/*
 * Recognises PostgreSQL URIs by their case-sensitive scheme prefix and masks passwords in a URI's
 * text.
 */
#include "server/DatabaseUri.h"

namespace ns {

bool IsPostgresUri(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::string RedactedUri(std::string_view uri) {
    std::string text(uri);
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    const size_t start = scheme + 3;
    // user:password@ comes before the first '/', '?' or '#' after the scheme.
    const size_t authorityEnd = text.find_first_of("/?#", start);
    const size_t at =
        text.rfind('@', authorityEnd == std::string::npos ? text.size() : authorityEnd);
    if (at != std::string::npos && at >= start) {
        const size_t colon = text.find(':', start);
        if (colon != std::string::npos && colon < at)
            text.replace(colon + 1, at - colon - 1, "***");
    }
    // password=... among the query parameters.
    for (size_t at = text.find("password=", start); at != std::string::npos;
         at = text.find("password=", at + 1)) {
        if (at > 0 && text[at - 1] != '?' && text[at - 1] != '&') continue;
        const size_t value = at + 9;
        // The value runs to the next '&' or '#', or to the end: "?password=a&x=1" becomes
        // "?password=***&x=1".
        const size_t end = text.find_first_of("&#", value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
    }
    return text;
}

}  // namespace ns
