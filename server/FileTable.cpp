/*
 * Keeps a connection's open files under random aliases and charges each one to a budget shared by
 * all connections. A caller first gets a ticket from Reserve, then opens the file and hands both
 * to Add; erasing the entry closes the file and gives the ticket's unit back.
 */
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

bool TFileBudget::TryTake(int64_t count) {
    // Adds first and compares afterwards, so two threads cannot both take the last unit: with a
    // limit of 10 and 9 taken, one sees 10 and the other 11, which it returns.
    if (inUse_.fetch_add(count) + count <= limit_ || limit_ <= 0) return true;
    inUse_.fetch_sub(count);
    return false;
}

TFileTicket TFileTable::Reserve() const {
    if (files_.size() >= static_cast<size_t>(maxAliases_))
        throw TServiceError(seTooManyOpenFiles, "Too many open files");
    if (!budget_) return {};
    if (!budget_->TryTake())
        throw TServiceError(seTooManyOpenFiles, "Too many open files on the server");
    return TFileTicket(budget_);
}

std::string TFileTable::Add(UniqueFd fd, TFileTicket ticket, std::string name) {
    // Checked again because Reserve sets no alias aside in this table.
    if (files_.size() >= static_cast<size_t>(maxAliases_))
        throw TServiceError(seTooManyOpenFiles, "Too many open files");
    std::string alias;
    do alias = NewAlias();
    while (files_.count(alias) != 0);
    TOpenFile& file = files_[alias];
    file.Fd = std::move(fd);
    file.Ticket = std::move(ticket);
    file.Name = std::move(name);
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
