#include "transport/ClientEngine.h"

#include <string>

namespace ns {

TClientEngine::TClientEngine() : Reader(std::make_unique<TByteReaderClient>()) {
    Reader->OnPacket = [this](int32_t tag, std::unique_ptr<TMemoryStream>& payload) {
        PacketReceived(tag, payload);
    };
}

TClientEngine::~TClientEngine() {
    DetachRequest();
}

void TClientEngine::DetachRequest() {
    if (TEngineRequest* request = Request) {
        request->EngineDestroyed(this);
        Request = nullptr;
    }
}

void TClientEngine::DataReceived(uint8_t* buffer, int32_t count) {
    TEngineRequest* request = Request;
    if (request && request->UnboundMode()) {
        if (count > 0) request->ReceiveUnboundData(buffer, count);
        return;
    }
    Reader->Feed(buffer, count, true);
}

void TClientEngine::PacketReceived(int32_t, std::unique_ptr<TMemoryStream>& payload) {
    // From here on the payload belongs to the handler, which frees it.
    TMemoryStream* stream = payload.release();
    TEngineRequest* request = Request;
    if (!request) {
        delete stream;
        return;
    }
    try {
        request->WorkModel().ThrowWork(WorkKeyOf(request), Variant(std::string()),
                                       request->PacketHandler(), stream, false);
    } catch (...) {
        // The packet is lost; the link goes on.
    }
}

void TClientEngine::NotifyDisconnected() {
    if (TEngineRequest* request = Request) request->DoDisconnected();
}

}  // namespace ns
