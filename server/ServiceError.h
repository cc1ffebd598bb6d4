#pragma once
// A request the server refuses: the reply carries Code as "ERRCODE" and the text as "MSG".
#include <cstdint>
#include <string>
#include <utility>

#include "system/NsErrors.h"

namespace ns {

enum TServiceErrorCode : int32_t {
    // A plain "no" (INTRANSACTION, CHKLOCK): the client fails silently.
    seNo = -1,
    seNotLoggedIn = 1,
    seLoginFailed = 2,
    seBadRequest = 3,
    seUnsupportedType = 4,
    seNotAllowed = 5,  // an anonymous login asked for more than versions and files
    seUnknownBusinessObject = 10,
    seBusinessObjectFailed = 11,
    seNoServedFolder = 20,
    seInvalidFileName = 21,
    seFileNotFound = 22,
    seFileAccessDenied = 23,
    seTooManyOpenFiles = 24,
    seUnknownAlias = 25,
    seFileReadError = 26,
    seFileTooLarge = 27,
    seUnknownFileCommand = 28,
    seInvalidArgument = 29,
    seUserNotOnline = 30,
    seTargetDisconnected = 31,
    seRelayTimeout = 32,
    seNotAdministrator = 33,
    seBadClientMessage = 34,
    // Pushed messages over their bounds: open questions of the asker or the server, users
    // named in one message, the sender's broadcast budget; a test-only command without
    // --test-commands.
    seTooManyQuestions = 35,
    seTooManyAddressees = 36,
    seOverBroadcastBudget = 37,
    seTestCommandRefused = 38,
    seTransactionOpen = 40,   // STARTTRANSACTION while one is open
    seNoTransaction = 41,     // COMMIT or ROLLBACK without one
    seLockHeld = 50,          // another owner holds the lock
    seNotLockOwner = 51,      // UNLOCK of a lock this owner does not hold
    seBadLockName = 52,       // empty or too long
    seTooManyLocks = 53,      // the owner holds --max-locks-per-owner already
    seLockTimeTooLong = 54,   // LOCKTIME above --max-lock-time
    seLockTableFull = 55,     // the server holds --max-locks already
    seLockOwnersFull = 56,    // the server holds locks of --max-lock-owners owners already
    seBadIdIncrement = 60,    // IDINC below 1
    seBadCounterName = 61,    // FIELD empty or too long
    seCounterExhausted = 62,  // the counter would pass the largest 64-bit number
    seTooManyCounters = 63,
    seTooManyUserCounters = 64,  // the user made --max-counters-per-user counters already
    seBadTableName = 70,         // a table name holds CR or LF
    seKvFull = 71,               // the table Kv holds --max-kv-rows rows already
    seKvRowTooLarge = 72,        // KEY and VALUE hold more than --max-kv-row-bytes
    seDatabaseUnavailable = 80,  // the database cannot be opened
    seDatabaseBusy = 81,         // locked by another session longer than --db-busy-timeout
    seDatabaseError = 82,
    // Database bounds.
    seTransactionTimedOut = 42,   // rolled back after --transaction-timeout; told once
    seNoDatabaseConnection = 83,  // the descriptor budget has no room for a connection now
    seNoFreeConnection = 84,      // every pooled connection is held by an open transaction
    seInternalError = 99,
};

class TServiceError : public Exception {
public:
    TServiceError(int32_t code, const std::string& message) : Exception(message), Code(code) {}
    // detail is for the operator's log only: where and why, which clients are not told.
    TServiceError(int32_t code, const std::string& message, std::string detail)
        : Exception(message), Code(code), Detail(std::move(detail)) {}
    int32_t Code;
    std::string Detail;
};

}  // namespace ns
