#pragma once
// The named locks of a shared storage as one prepared statement a request, with the
// reading of its answer apart from the sending: a database thread runs a statement and
// waits (server/PgStorage.cpp), a network thread sends it and reads the answer when it
// comes (server/PgLockLink.h), and both answer alike.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "encoding/Variant.h"
#include "server/LockTable.h"

namespace ns {

class TPgResult;

struct TPgStatement {
    const char* Name = nullptr;  // prepared under this name; stands for Sql alone
    const char* Sql = nullptr;
    std::vector<Variant> Args;
    // Reads the answer: raises TServiceError with the request's refusal.
    std::function<void(const TPgResult&)> Read;
};

// Every statement below, as (name, text): what a connection prepares before it takes them.
const std::vector<std::pair<const char*, const char*>>& PgLockStatementTexts();

// Takes or renews name for owner. instance: the owner's instance for a session-owned lock,
// 0 for a lock that outlives sessions. lockTimeMs > 0 expires it that long after.
TPgStatement PgLockStatement(const std::string& name, const std::string& owner, int64_t instance,
                             int64_t lockTimeMs, const TLockLimits& limits);
// Only the owner may unlock.
TPgStatement PgUnlockStatement(const std::string& name, const std::string& owner);
// Read raises seNo unless another owner holds name.
TPgStatement PgCheckLockStatement(const std::string& name, const std::string& owner);

}  // namespace ns
