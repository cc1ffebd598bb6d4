// Messages the server pushes (broadcasts, server messages, messages that wait for an
// answer) and client messages.
#include "encoding/StreamPool.h"
#include "request/SocketRequest.h"

namespace ns {

void TSocketRequest::HandleBroadcast(TNSThread* thread, const Variant& /*aData*/, TmList& aList) {
    if (!OnReceiveMsg) return;
    const Variant data = aList.GetVariant("DATA", Variant::Null());
    const std::string sender = aList.GetString("SENDER", "");
    const int32_t counter = aList.GetInteger("COUNTER", 0);
    const std::string command = aList.GetString("COMMAND", "");
    const Variant dataEx = aList.GetVariant("DATAEX", Variant::Null());
    OnReceiveMsg(*this, thread, sender, counter, command, data, dataEx);
}

void TSocketRequest::HandleServerMsg(TNSThread* thread, const Variant& /*aData*/, TmList& aList) {
    const Variant data = aList.GetVariant("DATA", Variant::Null());
    const std::string command = aList.GetString("COMMAND", "");
    if (OnReceiveServerMsg) OnReceiveServerMsg(*this, thread, command, data);
}

void TSocketRequest::HandleWaitMsg(TNSThread* thread, const Variant& /*aData*/, TmList& aList) {
    const bool briefcase = HasOption(doBriefcase);
    if (briefcase) Connect(true);
    // The answer is built in a list of its own: a request may be using SendList right now.
    TmListPtr answer = NewMessageList(this);
    try {
        AnswerWaitMsg(thread, aList, *answer);
    } catch (...) {
        ReleaseMessageList(answer);  // before the link goes, as on success
        try {
            if (briefcase) Disconnect();
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    ReleaseMessageList(answer);
    if (briefcase) Disconnect();
}

void TSocketRequest::AnswerWaitMsg(TNSThread* thread, TmList& aList, TmList& answer) {
    const Variant data = aList.GetVariant("DATA", Variant::Null());
    const std::string sender = aList.GetString("SENDER", "");
    const std::string command = aList.GetString("COMMAND", "");
    Variant result = Variant::Null();
    if (OnReceiveWaitMsg) OnReceiveWaitMsg(*this, thread, sender, command, data, result);

    const int32_t id = aList.GetInteger("ID", LastRequestID.load());
    LastRequestID.store(id);
    answer.Compress = SendList->Compress;
    answer.MinCompressSize = SendList->MinCompressSize;
    answer.SetString("USERS", sender);
    answer.SetInteger("ID", id);
    answer.SetString("TYPE", "WARMSG");
    answer.SetVariant("DATA", result);
    SendPacket(answer);
}

bool TSocketRequest::SendClientMsg(const std::string& aCommand, const Variant& aData,
                                   Variant& aResult) {
    TmListPtr reply = NewMessageList();
    std::lock_guard<std::recursive_mutex> lock(RequestLock());
    SendList->Clear();
    const int32_t id = NextRequestID();
    SendList->SetInteger("ID", id);
    SendList->SetString("COMMAND", aCommand);
    SendList->SetString("TYPE", "CLIENTMSG");
    if (!aData.IsNull()) SendList->SetVariant("DATA", aData);
    const bool ok = SendWait(reply.get(), id, GetTimeOut());
    aResult = reply->GetVariant("DATA", Variant::Null());
    return ok && reply->GetBoolean("MSGRLT", false);
}

}  // namespace ns
