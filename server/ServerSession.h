#pragma once
// What the server knows about one client link between its requests.
#include <cstdint>
#include <string>

#include "server/FileTable.h"

namespace ns {

struct TServerSession {
    TServerSession(std::string peerAddress, std::string peerName, int32_t maxAliases)
        : PeerAddress(std::move(peerAddress)), PeerName(std::move(peerName)), Files(maxAliases) {}

    std::string PeerAddress;  // the client's address as seen: LOCALADDR of the login reply
    std::string PeerName;     // address and port, for the log
    bool LoggedIn = false;
    std::string UserName;
    int32_t LoginHash = 0;
    TFileTable Files;
    uint64_t Requests = 0;
    uint64_t Failures = 0;
};

}  // namespace ns
