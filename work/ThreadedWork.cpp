#include "work/ThreadedWork.h"

namespace ns {

void TWorkUnit::CallHandler() {
    if (Handler) Handler(Thread, Data, Obj.get());
}

void TWorkUnit::Run(TNSThread* aThread) noexcept {
    try {
        if (Handler) {
            if (aThread && Synchronized) {
                Thread = aThread;
                aThread->Synchronize([this] { CallHandler(); });
            } else {
                Handler(aThread, Data, Obj.get());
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

void TThreadedWork::RunSynchronized(TNSThread* aThread, Variant& aData, const TWorkEvent& aHandler,
                                    TObject* aObj) {
    if (aThread)
        aThread->RunSynchronized(aData, aObj, aHandler);
    else if (aHandler)
        aHandler(nullptr, aData, aObj);
}

}  // namespace ns
