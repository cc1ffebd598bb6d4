#include "work/ThreadedWork.h"

namespace ns {

TWorkUnit::~TWorkUnit() {
    if (OwnsObj && Obj) delete Obj;
}

void TWorkUnit::CallHandler() {
    if (Handler) Handler(Thread, Data, Obj);
}

void TWorkUnit::CallAndFree(std::unique_ptr<TWorkUnit> unit) {
    unit->CallHandler();
}

void TWorkUnit::Run(TNSThread* aThread) noexcept {
    try {
        if (Handler) {
            if (aThread && Synchronized) {
                Thread = aThread;
                aThread->Synchronize([this] { CallHandler(); });
            } else {
                Handler(aThread, Data, Obj);
            }
        }
    } catch (...) {
        // A failing handler does not stop the model.
    }
    try {
        Data = Variant(std::string());
        if (OwnsObj && Obj) {
            TObject* obj = Obj;
            Obj = nullptr;
            delete obj;
        }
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
