#include "server/FileTable.h"

#include <sodium.h>

#include "server/ServiceError.h"

namespace ns {

namespace {

// 128 random bits as hex: not guessable, not reused within a connection.
std::string NewAlias() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

}  // namespace

std::string TFileTable::Add(UniqueFd fd) {
    if (files_.size() >= static_cast<size_t>(maxAliases_))
        throw TServiceError(seTooManyOpenFiles, "Too many open files");
    std::string alias;
    do alias = NewAlias();
    while (files_.count(alias) != 0);
    files_[alias].Fd = std::move(fd);
    return alias;
}

TOpenFile& TFileTable::Find(std::string_view alias) {
    const auto it = files_.find(alias);
    if (it == files_.end()) throw TServiceError(seUnknownAlias, "Unknown file alias");
    return it->second;
}

void TFileTable::Close(std::string_view alias) {
    const auto it = files_.find(alias);
    if (it == files_.end()) throw TServiceError(seUnknownAlias, "Unknown file alias");
    files_.erase(it);
}

}  // namespace ns
