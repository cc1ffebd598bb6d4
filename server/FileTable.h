#pragma once
// The files one connection has open, by alias. Aliases are random and belong to their
// connection; the table is bounded and closes everything with the connection.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "server/UniqueFd.h"

namespace ns {

struct TOpenFile {
    UniqueFd Fd;
    int32_t Position = 0;
};

class TFileTable {
public:
    explicit TFileTable(int32_t maxAliases) : maxAliases_(maxAliases) {}

    // Returns the new alias; raises TServiceError when the table is full.
    std::string Add(UniqueFd fd);
    // Raises TServiceError for an alias this table does not hold.
    TOpenFile& Find(std::string_view alias);
    void Close(std::string_view alias);
    void CloseAll() { files_.clear(); }
    size_t Count() const { return files_.size(); }

private:
    int32_t maxAliases_;
    std::map<std::string, TOpenFile, std::less<>> files_;
};

}  // namespace ns
