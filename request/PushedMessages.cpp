// Messages the server pushes (broadcasts, server messages, messages that wait for an
// answer) and client messages.
#include <string>

#include "encoding/StreamPool.h"
#include "request/SocketRequest.h"
#include "system/Cleanup.h"
#include "system/NsErrors.h"

namespace ns {

void TSocketRequest::HandleBroadcast(TNSThread* thread, const Variant& /*itemData*/, TmList& list) {
    if (!OnReceiveMsg) return;
    const Variant data = list.GetVariant("DATA", Variant::Null());
    const std::string sender = list.GetString("SENDER", "");
    const int32_t counter = list.GetInteger("COUNTER", 0);
    const std::string command = list.GetString("COMMAND", "");
    const Variant dataEx = list.GetVariant("DATAEX", Variant::Null());
    OnReceiveMsg(*this, thread, sender, counter, command, data, dataEx);
}

void TSocketRequest::HandleServerMsg(TNSThread* thread, const Variant& /*itemData*/, TmList& list) {
    const Variant data = list.GetVariant("DATA", Variant::Null());
    const std::string command = list.GetString("COMMAND", "");
    if (OnReceiveServerMsg) OnReceiveServerMsg(*this, thread, command, data);
}

void TSocketRequest::HandleWaitMsg(TNSThread* thread, const Variant& /*itemData*/, TmList& list) {
    // In briefcase mode the link is closed again only when this answer opened it: a
    // question that comes while a request runs must not end that request.
    const bool briefcase = HasOption(doBriefcase) && !GetConnected();
    if (briefcase) Connect(true);
    auto ownsLink = [this, briefcase] { return briefcase && !Busy.load(); };
    // Should the answer fail, the link this call opened goes all the same.
    auto closeOnError = Cleanup([&ownsLink, this] {
        try {
            if (ownsLink()) Disconnect();
        } catch (...) {
            // The error that is leaving is the one to report.
        }
    });
    // The answer is built in a list of its own: a request may be using SendList right now.
    // It is given back before the link goes, on every way out.
    TmListPtr answer = NewMessageList(this);
    auto release = Cleanup([&answer] { ReleaseMessageList(answer); });
    AnswerWaitMsg(thread, list, *answer);
    release.Invoke();
    closeOnError.Cancel();
    if (ownsLink()) Disconnect();
}

void TSocketRequest::AnswerWaitMsg(TNSThread* thread, TmList& list, TmList& answer) {
    const Variant data = list.GetVariant("DATA", Variant::Null());
    const std::string sender = list.GetString("SENDER", "");
    const std::string command = list.GetString("COMMAND", "");
    Variant result = Variant::Null();
    if (OnReceiveWaitMsg) OnReceiveWaitMsg(*this, thread, sender, command, data, result);

    const int32_t id = list.GetInteger("ID", LastRequestID.load());
    {
        // A running request keeps its own ID: it may still report it. Its lock is held by
        // its thread (this one, when the question came during its wait), so Busy decides.
        if (RequestLock().TryLock()) {
            RecursiveMutexLock lock(RequestLock(), std::adopt_lock);
            if (!Busy.load()) LastRequestID.store(id);
        }
    }
    answer.Compress = SendList->Compress;
    answer.MinCompressSize = SendList->MinCompressSize;
    answer.SetString("USERS", sender);
    answer.SetInteger("ID", id);
    answer.SetString("TYPE", "WARMSG");
    answer.SetVariant("DATA", result);
    SendPacket(answer);
}

bool TSocketRequest::SendClientMsg(const std::string& command, const Variant& data,
                                   Variant& result) {
    TmListPtr reply = NewMessageList();
    result = Variant::Null();
    if (RefuseNestedRequest()) return false;
    RecursiveMutexLock lock(RequestLock());
    SendList->Clear();
    const int32_t id = NextRequestID();
    SendList->SetInteger("ID", id);
    SendList->SetString("COMMAND", command);
    SendList->SetString("TYPE", "CLIENTMSG");
    if (!data.IsNull()) SendList->SetVariant("DATA", data);
    const bool ok = SendWait(reply.get(), id, GetTimeOut());
    try {
        result = reply->GetVariant("DATA", Variant::Null());
        return ok && reply->GetBoolean("MSGRLT", false);
    } catch (const Exception& e) {
        // Entries of another kind than a client message's reply has: a failed request.
        result = Variant::Null();
        LastError = std::string("Invalid reply to the client message: ") + e.what();
        ReportFailure(false, 0, doShowDlgOnFailRequest);
        return false;
    }
}

}  // namespace ns
