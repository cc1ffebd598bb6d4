#pragma once
// The "#FILESERV" commands: open a served file, ask its size, get or set the read
// position, read the next block, close.
#include <cstdint>

#include "encoding/MessageList.h"
#include "server/FileBlockFrame.h"
#include "server/FileTable.h"
#include "server/ServedFolder.h"

namespace ns {

class TFileService {
public:
    // blockLimit: most bytes one FLE_NEXT returns, whatever the client asks for.
    TFileService(const TServedFolder& folder, int32_t blockLimit)
        : folder_(folder), blockLimit_(blockLimit) {}

    // Adds the command's reply entries to reply; raises TServiceError on failure.
    // block: where FLE_NEXT may read the file's bytes straight into the reply's frame (its
    // DATA entry then holds no bytes of its own: block->Finish saves the reply); null for a
    // DATA entry that holds them.
    void Handle(TFileTable& files, TmList& request, TmList& reply,
                TFileBlockFrame* block = nullptr) const;
    // True for a FLE_NEXT request, the one whose reply can be written around its block.
    static bool IsBlockRead(TmList& request);

private:
    void Open(TFileTable& files, TmList& request, TmList& reply) const;
    void Size(TFileTable& files, TmList& request, TmList& reply) const;
    void Position(TFileTable& files, TmList& request, TmList& reply) const;
    void Next(TFileTable& files, TmList& request, TmList& reply, TFileBlockFrame* block) const;

    const TServedFolder& folder_;
    int32_t blockLimit_;
};

}  // namespace ns
