/*
 * Holds what the work models share: building a unit, running its handler and releasing what it
 * held. A worker marks its thread through TWorkerScope, then passes each unit to Run or
 * RunForReturn, which both go through RunHandlerOnly and differ only in what they free afterwards.
 * The base ThrowUnits and RunSynchronized serve models that don't override them.
 */
#include "work/ThreadedWork.h"

#include <typeinfo>

#include "encoding/Stream.h"

namespace ns {

namespace {

thread_local const TThreadedWork* tCurrentModel = nullptr;

}  // namespace

TThreadedWork::TWorkerScope::TWorkerScope(const TThreadedWork* model) {
    tCurrentModel = model;
}

// Resets to null rather than to an earlier model, so scopes must not be nested on one thread.
TThreadedWork::TWorkerScope::~TWorkerScope() {
    tCurrentModel = nullptr;
}

const TThreadedWork* TThreadedWork::CurrentModel() {
    return tCurrentModel;
}

std::unique_ptr<TWorkUnit> TWorkUnit::Make(int32_t key, const Variant& data, bool synchronized,
                                           const TWorkEvent& handler,
                                           std::unique_ptr<TObject> obj) {
    auto unit = std::make_unique<TWorkUnit>();
    unit->Key = key;
    unit->Data = data;
    unit->Handler = handler;
    unit->Synchronized = synchronized;
    unit->Obj = std::move(obj);
    return unit;
}

TWorkQueue TakeUnitsWithKey(TWorkQueue& queue, int32_t key) {
    TWorkQueue taken;
    for (auto it = queue.begin(); it != queue.end();) {
        // With keys 1, 2, 1 and key 1, two units move out and 2 stays; erase already yields the
        // next position, so only the other branch advances.
        if ((*it)->Key == key) {
            taken.push_back(std::move(*it));
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void TWorkUnit::CallHandler() {
    if (Handler) Handler(Thread, Data, Obj.get());
}

void TWorkUnit::RunForReturn(TNSThread* thread) noexcept {
    RunHandlerOnly(thread);
    try {
        Data = Variant(std::string());
        Handler = nullptr;
        // Only a small plain stream waits for the thrower: anything else may own more, or
        // run code of its own when freed.
        auto* stream = dynamic_cast<TMemoryStream*>(Obj.get());
        if (Obj) {
            // The cast also accepts derived streams, so the exact type is compared too; 65536
            // bytes are kept, 65537 freed here.
            const TObject& held = *Obj;
            if (!stream || typeid(held) != typeid(TMemoryStream) ||
                stream->GetSize() > kReturnedPayloadLimit)
                Obj.reset();
        }
    } catch (...) {
    }
}

void TWorkUnit::Run(TNSThread* thread) noexcept {
    RunHandlerOnly(thread);
    try {
        Data = Variant(std::string());
        Obj.reset();
    } catch (...) {
    }
}

void TWorkUnit::RunHandlerOnly(TNSThread* thread) noexcept {
    try {
        if (Handler) {
            if (thread && Synchronized) {
                // CallHandler takes no arguments and reads the thread from the unit.
                Thread = thread;
                thread->Synchronize([this] { CallHandler(); });
            } else {
                Handler(thread, Data, Obj.get());
            }
        }
    } catch (...) {
        // A failing handler does not stop the model.
    }
}

void TThreadedWork::ThrowUnits(TWorkQueue& units) {
    // Emptied first, so units is empty even if a ThrowWork call throws.
    TWorkQueue taken;
    taken.swap(units);
    for (auto& unit : taken) ThrowWork(unit->Key, unit->Data, unit->Handler, std::move(unit->Obj));
}

void TThreadedWork::RunSynchronized(TNSThread* thread, Variant& data, const TWorkEvent& handler,
                                    TObject* obj) {
    if (thread)
        thread->RunSynchronized(data, obj, handler);
    else if (handler)
        handler(nullptr, data, obj);
}

}  // namespace ns
