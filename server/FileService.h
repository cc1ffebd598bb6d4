#pragma once
// The "#FILESERV" commands: open a served file, ask its size, get or set the read
// position, read the next block, close.
#include <cstdint>

#include "encoding/MessageList.h"
#include "server/FileTable.h"
#include "server/ServedFolder.h"

namespace ns {

class TFileService {
public:
    // blockLimit: most bytes one FLE_NEXT returns, whatever the client asks for.
    TFileService(const TServedFolder& folder, int32_t blockLimit)
        : folder_(folder), blockLimit_(blockLimit) {}

    // Adds the command's reply entries to reply; raises TServiceError on failure.
    void Handle(TFileTable& files, TmList& request, TmList& reply) const;

private:
    void Open(TFileTable& files, TmList& request, TmList& reply) const;
    void Size(TFileTable& files, TmList& request, TmList& reply) const;
    void Position(TFileTable& files, TmList& request, TmList& reply) const;
    void Next(TFileTable& files, TmList& request, TmList& reply) const;

    const TServedFolder& folder_;
    int32_t blockLimit_;
};

}  // namespace ns
