#include "transport/ClientEngine.h"

#include <string>

namespace ns {

TClientEngine::TClientEngine() : Reader(std::make_unique<TByteReaderClient>()) {
    Reader->OnPacket = [this](int32_t tag, std::unique_ptr<TMemoryStream>& payload) {
        PacketReceived(tag, payload);
    };
    Reader->OnFeedEnd = [this] { ThrowHeldItems(); };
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
    // The work item takes the payload: however the item ends (run, failed, dropped), the
    // payload is freed with it.
    std::unique_ptr<TObject> item = std::move(payload);
    TEngineRequest* request = Request;
    if (!request) return;
    try {
        // A reply that a request awaits never queues behind the handler that waits for it.
        Variant data{std::string()};
        if (request->TakeAwaitedReply(item, data)) return;
        TThreadedWork& model = request->WorkModel();
        if (model.TakesBatches()) {
            // One hand-over per read instead of one per packet: the worker's lock and
            // wake-up are paid once for the lot.
            held_.push_back(TWorkUnit::Make(WorkKeyOf(request), data, false,
                                            request->PacketHandler(), std::move(item)));
            return;
        }
        model.ThrowWork(WorkKeyOf(request), data, request->PacketHandler(), std::move(item));
    } catch (...) {
        // The packet is lost; the link goes on.
    }
}

void TClientEngine::ThrowHeldItems() noexcept {
    if (held_.empty()) return;
    TWorkQueue items;
    items.swap(held_);
    try {
        if (TEngineRequest* request = Request) request->WorkModel().ThrowUnits(items);
    } catch (...) {
        // Lost with their payloads, as a packet the model could not take.
    }
}

void TClientEngine::NotifyDisconnected() {
    if (TEngineRequest* request = Request) request->DoDisconnected();
}

}  // namespace ns
