#pragma once
// What the server knows about one client link between its requests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/FileTable.h"

namespace ns {

struct TSessionDatabase;

inline uint64_t NextSessionSerial() {
    static std::atomic<uint64_t> next{0};
    return ++next;
}

struct TServerSession {
    TServerSession(std::string peerAddress, std::string peerName, int32_t maxAliases,
                   TFileBudget* fileBudget = nullptr)
        : PeerAddress(std::move(peerAddress)),
          PeerName(std::move(peerName)),
          Files(maxAliases, fileBudget) {}

    std::string PeerAddress;  // the client's address as seen: LOCALADDR of the login reply
    std::string PeerName;     // address and port, for the log
    bool LoggedIn = false;
    // Logged in anonymously: may ask versions and read files, nothing else.
    bool Restricted = false;
    std::string UserName;
    bool Admin = false;  // may send server messages
    int32_t LoginHash = 0;
    // The settings the login and admin flag were last checked against (see Reload.h).
    uint64_t SettingsGeneration = 0;
    // Owns the named locks the session takes when not empty (the login's LOCKID).
    std::string LockId;
    // Unique in the process: owns the session's locks when it has no LockId.
    uint64_t Serial = NextSessionSerial();
    // Its database connection and transaction; null until the first database request.
    std::shared_ptr<TSessionDatabase> Database;
    TFileTable Files;
    uint64_t Requests = 0;
    uint64_t Failures = 0;
    // Refusals written to the log in the current minute, and those left out since the last
    // summary line.
    std::chrono::steady_clock::time_point RefusalWindow{};
    int32_t RefusalsLogged = 0;
    uint64_t RefusalsSuppressed = 0;
    // Pings go unanswered until then (the test command that silences a link).
    std::chrono::steady_clock::time_point PongsSilencedUntil{};
};

}  // namespace ns
