#pragma once
// A scripted peer's answer to the client-version call: RESULT True and SERVER_VERSION.
#include <string>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"
#include "encoding/Variant.h"
#include "tests/support/RequestPeer.h"

namespace ns::test {

inline void ReplyVersion(TPeerLink& link, TmList& request,
                         const Variant& version = Variant(std::string("2.0"))) {
    auto reply = MakeReply(request, true);
    TnsParams out;
    out.AddParam("SERVER_VERSION", version);
    out.SaveToList("BORESULT", *reply);
    link.SendList(*reply);
}

}  // namespace ns::test
