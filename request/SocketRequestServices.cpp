// The server's services as synchronous requests: transactions, named locks, unique numbers
// and table names.
#include <limits>
#include <optional>
#include <string_view>

#include "encoding/StreamPool.h"
#include "request/SocketRequest.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

// LOCKTIME is a signed 32-bit count of milliseconds: about 24.8 days at most. Longer times
// are refused rather than clamped, so that no caller holds a lock shorter than it asked for
// without knowing.
constexpr int32_t kMaxLockSeconds = std::numeric_limits<int32_t>::max() / 1000;

// The LOCKTIME entry for seconds, or none when it is left out. Lock passes a negative
// time on unchanged (the server reads it as no expiry); Unlock leaves it out.
std::optional<int32_t> LockTimeMs(int32_t seconds, bool forLock, const char* operation) {
    if (seconds > kMaxLockSeconds)
        throw NsException("RazIreruv: Lock time of " + std::to_string(seconds) +
                          " seconds is above the longest, " + std::to_string(kMaxLockSeconds) +
                          " seconds (" + operation + ")");
    if (seconds > 0) return seconds * 1000;
    if (seconds < 0 && forLock) return seconds;
    return std::nullopt;
}

// The lines of text, split at CR, LF or CR LF; a last line ended by its break adds no
// empty name.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// "DATA" of a unique-number reply: the 64-bit kind, or a 32-bit integer from a server that
// sends small numbers so.
std::optional<int64_t> NumberOf(TmList& reply) {
    if (!reply.Find("DATA")) return std::nullopt;
    const int index = reply.FoundIndex();
    switch (reply.Items(index).Kind) {
        case rkInt64:
            return reply.GetInt64At(index);
        case rkInteger:
            return reply.GetIntegerAt(index);
        default:
            return std::nullopt;
    }
}

}  // namespace

bool TSocketRequest::TransactionStep(const char* type, bool clearFirst, const char* errorPrefix) {
    RecursiveMutexLock lock(RequestLock());
    const int32_t id = NextRequestID();
    // Without the clear the message also carries what the previous request left in
    // SendList; the server's side of these messages expects it so.
    if (clearFirst) SendList->Clear();
    SendList->SetInteger("ID", id);
    SendList->SetString("TYPE", type);
    if (!SendWait(nullptr, id, 0)) throw Exception(errorPrefix + LastError);
    return true;
}

bool TSocketRequest::StartTransaction() {
    TransactionStep("STARTTRANSACTION", false, "RazIreruv (StartTransaction)\r\n");
    transactionMembers_.Clear();
    return true;
}

bool TSocketRequest::Commit() {
    TransactionStep("COMMIT", true, "RazIreruv: Transaction error (Commit)\r\n");
    transactionMembers_.FinishAll();
    return true;
}

bool TSocketRequest::Rollback() {
    TransactionStep("ROLLBACK", false, "RazIreruv (Rollback)\r\n");
    transactionMembers_.Clear();
    return true;
}

bool TSocketRequest::InTransaction() {
    RecursiveMutexLock lock(RequestLock());
    const int32_t id = NextRequestID();
    SendList->SetInteger("ID", id);
    SendList->SetString("TYPE", "INTRANSACTION");
    answeredNo_ = false;
    return SendWait(nullptr, id, 0);
}

TServiceAnswer TSocketRequest::InTransactionAnswer() {
    RecursiveMutexLock lock(RequestLock());
    return AnswerOf(InTransaction());
}

bool TSocketRequest::SendLockMessage(const char* type, const std::string& name, int32_t seconds) {
    std::optional<int32_t> lockTime;
    if (std::string_view(type) != "CHKLOCK")
        lockTime = LockTimeMs(seconds, std::string_view(type) == "LOCK",
                              std::string_view(type) == "LOCK" ? "Lock" : "Unlock");
    SendList->Clear();
    const int32_t id = NextRequestID();
    SendList->SetInteger("ID", id);
    SendList->SetString("TYPE", type);
    SendList->SetString("DATA", name);
    if (lockTime) SendList->SetInteger("LOCKTIME", *lockTime);
    answeredNo_ = false;
    return SendWait(nullptr, id, GetTimeOut());
}

bool TSocketRequest::Lock(const std::string& name, int32_t seconds) {
    RecursiveMutexLock lock(RequestLock());
    return SendLockMessage("LOCK", name, seconds);
}

bool TSocketRequest::Unlock(const std::string& name, int32_t seconds) {
    RecursiveMutexLock lock(RequestLock());
    return SendLockMessage("UNLOCK", name, seconds);
}

bool TSocketRequest::CheckLock(const std::string& name) {
    RecursiveMutexLock lock(RequestLock());
    return SendLockMessage("CHKLOCK", name, 0);
}

TServiceAnswer TSocketRequest::LockAnswer(const std::string& name, int32_t seconds) {
    RecursiveMutexLock lock(RequestLock());
    return AnswerOf(SendLockMessage("LOCK", name, seconds));
}

TServiceAnswer TSocketRequest::CheckLockAnswer(const std::string& name) {
    RecursiveMutexLock lock(RequestLock());
    return AnswerOf(SendLockMessage("CHKLOCK", name, 0));
}

bool TSocketRequest::TryGetUniqueID(const std::string& field, int32_t increment, int64_t& value) {
    TmListPtr reply = NewMessageList();
    RecursiveMutexLock lock(RequestLock());
    SendList->Clear();
    const int32_t id = NextRequestID();
    SendList->SetInteger("ID", id);
    SendList->SetString("TYPE", "UNIQUEID");
    SendList->SetString("FIELD", field);
    SendList->SetInteger("IDINC", increment);
    if (!SendWait(reply.get(), id, GetTimeOut())) return false;
    const std::optional<int64_t> number = NumberOf(*reply);
    if (!number) return false;
    value = *number;
    return true;
}

int64_t TSocketRequest::GetUniqueID(const std::string& field, int32_t increment) {
    int64_t value = 0;
    return TryGetUniqueID(field, increment, value) ? value : 0;
}

void TSocketRequest::GetTableNames(std::vector<std::string>& names, bool systemTables) {
    TryGetTableNames(names, systemTables);
}

bool TSocketRequest::TryGetTableNames(std::vector<std::string>& names, bool systemTables) {
    TmListPtr reply = NewMessageList();
    RecursiveMutexLock lock(RequestLock());
    SendList->Clear();
    const int32_t id = NextRequestID();
    SendList->SetInteger("ID", id);
    SendList->SetString("TYPE", "TBLNAMES");
    SendList->SetBoolean("SYSTBL", systemTables);
    if (!SendWait(reply.get(), id, GetTimeOut())) return false;
    names = SplitLines(reply->GetString("DATA", ""));
    return true;
}

}  // namespace ns
