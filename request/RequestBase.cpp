/*
 * Supplies the connection and business-object calls on top of virtual hooks: Connect and
 * Disconnect go through SetConnected, while ExecuteBO fills SendList under RequestLock and hands
 * SendWait a reply list of its own.
 */
#include "request/RequestBase.h"

#include "encoding/StreamPool.h"
#include "system/NsErrors.h"

namespace ns {

TRequestBase::TRequestBase() : SendList(NewMessageList(this)), ReplyList(NewMessageList(this)) {}

TRequestBase::~TRequestBase() = default;

void TRequestBase::SetInProcessHost(TnsHostCallback callback, void* hostData) {
    DllOwner.Callback = callback;
    DllOwner.HostData = hostData;
    DllOwner.InProcess = callback != nullptr;
}

bool TRequestBase::Connect(bool raiseErrors) {
    try {
        SetConnected(true);
        // Reads the state back, so a SetConnected that returns without a link yields false, even
        // with raiseErrors.
        return GetConnected();
    } catch (const Exception&) {
        Disconnect();
        if (raiseErrors) throw;
        return false;
    }
}

void TRequestBase::Disconnect() {
    SetConnected(false);
}

int32_t TRequestBase::NextRequestID() {
    // fetch_add returns the old value: from 0 the first caller gets 1, and concurrent callers get
    // different IDs.
    int32_t id = RequestCounter.fetch_add(1) + 1;
    LastRequestID.store(id);
    return id;
}

bool TRequestBase::ExecuteBO(const std::string& boName, TnsParams* inParams, TnsParams* outParams) {
    TmListPtr reply = NewMessageList();
    RecursiveMutexLock lock(RequestLock());
    const int32_t id = NextRequestID();
    SendList->ClearEntries();
    SendList->SetInteger("ID", id);
    SendList->SetString("TYPE", "BOEXEC");
    SendList->SetString("BONAME", boName);
    // An empty list, like a null one, adds no PARAMS entry.
    if (inParams && inParams->Count() > 0) inParams->SaveToList("PARAMS", *SendList);

    const bool ok = SendWait(reply.get(), id, GetTimeOut());
    // A failed call leaves outParams untouched.
    if (ok && outParams) outParams->LoadFromList("BORESULT", *reply);
    return ok;
}

}  // namespace ns
