#include "work/ThreadedWork.h"

namespace ns {

namespace {

thread_local const TThreadedWork* tCurrentModel = nullptr;

}  // namespace

TThreadedWork::TWorkerScope::TWorkerScope(const TThreadedWork* model) {
    tCurrentModel = model;
}

TThreadedWork::TWorkerScope::~TWorkerScope() {
    tCurrentModel = nullptr;
}

const TThreadedWork* TThreadedWork::CurrentModel() {
    return tCurrentModel;
}

void TWorkUnit::CallHandler() {
    if (Handler) Handler(Thread, Data, Obj.get());
}

void TWorkUnit::Run(TNSThread* thread) noexcept {
    try {
        if (Handler) {
            if (thread && Synchronized) {
                Thread = thread;
                thread->Synchronize([this] { CallHandler(); });
            } else {
                Handler(thread, Data, Obj.get());
            }
        }
    } catch (...) {
        // A failing handler does not stop the model.
    }
    try {
        Data = Variant(std::string());
        Obj.reset();
    } catch (...) {
    }
}

void TThreadedWork::RunSynchronized(TNSThread* thread, Variant& data, const TWorkEvent& handler,
                                    TObject* obj) {
    if (thread)
        thread->RunSynchronized(data, obj, handler);
    else if (handler)
        handler(nullptr, data, obj);
}

}  // namespace ns
