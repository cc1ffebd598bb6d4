#pragma once
// Aims a request at a test peer on loopback, through engine, and connects it.
#include "request/SocketRequest.h"
#include "tests/support/RequestPeer.h"
#include "transport/ClientEngine.h"

namespace ns::test {

// Whether the request is connected afterwards.
inline bool ConnectToPeer(TSocketRequest& request, TClientEngine& engine,
                          const TRequestPeer& peer) {
    request.ConnectProp().Host = "127.0.0.1";
    request.ConnectProp().Port = peer.Port();
    request.SetClientEngine(&engine);
    request.SetConnected(true);
    return request.Connected();
}

}  // namespace ns::test
