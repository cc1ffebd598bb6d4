// Construction, destruction, the property writers and the engine attachment.
#include <chrono>
#include <thread>

#include "platform/MainLoop.h"
#include "request/SocketRequest.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

constexpr int kBusyPollMs = 50;

// Waits ms while the main loop keeps running (a plain sleep off the main thread).
void DelayWithMessages(int ms) {
    if (IsMainThread())
        PumpWait(ms, 1);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::string PlatformShortDateFormat() {
    return "yyyy-mm-dd";
}

TSocketRequest::TSocketRequest()
    : waitObject_(std::make_unique<TWaitThread>()),
      workModel_(std::make_unique<TSingleSession>()),
      serverLock_(std::make_unique<TServerLock>(this)),
      connectProp_(std::make_unique<TnsClientConnectProp>(this)),
      linkOption_(std::make_unique<TnsLinkOption>()) {
    DateFormat = PlatformShortDateFormat();
    // Chosen once: later option changes do not change how requests wait.
    waitObject_->ThreadWait = HasOption(doThreadWait);
}

void TSocketRequest::BeginDestruction() {
    Destroying.store(true);
    // A waiting request is cancelled and woken; it ends in failure without a text.
    do {
        {
            MutexLock lock(idLock_);
            if (AwaitedID.load() != 0) AwaitedID.store(-1);
        }
        if (Busy.load()) {
            waitObject_->Release();
            DelayWithMessages(kBusyPollMs);
        }
    } while (Busy.load());
    // The last request may still be leaving; its lock tells when it has.
    { RecursiveMutexLock lock(RequestLock()); }
    keepAlive_.Stop();
    msgQueue_.Stop();
    // Handlers still running on the model's threads use this object: they end first.
    if (!workModel_->RunsOnWorker()) workModel_->Shutdown();
    lockRenewal_.Stop();
}

TSocketRequest::~TSocketRequest() {
    // Done already when a derived destructor called it; then this pass finds nothing to do.
    BeginDestruction();
    try {
        SetConnected(false);
    } catch (...) {
        // Nothing can be reported from a destructor.
    }
    // A connect from another thread may have started one meanwhile.
    keepAlive_.Stop();
    lockRenewal_.Stop();
    if (engine_) {
        if (engine_->Request == static_cast<TEngineRequest*>(this)) engine_->Request = nullptr;
        if (engine_->Reader) engine_->Reader->OnProgress = nullptr;
        engine_ = nullptr;
    }
}

void TSocketRequest::SetThreadModel(TnsThreadModel value) {
    if (value == threadModel_ && workModel_) return;
    if (LinkUp())
        throw NsException("RazIreruv: Can not change thread model on connected (SetThreadModel)");
    // A handler cannot free the model whose thread runs it.
    if (workModel_ && workModel_->RunsOnWorker())
        throw NsException(
            "RazIreruv: Can not change thread model from its own thread (SetThreadModel)");
    workModel_.reset();
    threadModel_ = value;
    switch (value) {
        case tmSingleThread:
            workModel_ = std::make_unique<TSingleWork>();
            break;
        case tmSemiPooling:
            workModel_ = std::make_unique<TItemedThread>(threadCount_, threadLimit_);
            break;
        case tmThreadPooling: {
            auto pool = std::make_unique<TPooledWork>();
            pool->SetThreadCount(threadCount_);
            workModel_ = std::move(pool);
            break;
        }
        default:
            workModel_ = std::make_unique<TSingleSession>();
            break;
    }
}

void TSocketRequest::SetThreadLimit(int32_t value) {
    if (value < 1)
        throw NsException("RazIreruv: ThreadLimit has to be at least 1 (SetThreadLimit)");
    threadLimit_ = value;
}

void TSocketRequest::SetThreadCount(int32_t value) {
    if (value < 1)
        throw NsException(
            "RazIreruv: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
    threadCount_ = value;
}

void TSocketRequest::SetPingInterval(int32_t seconds) {
    if (LinkUp())
        throw NsException("RazIreruv: Pinginterval can not be changed on Active(SetPingInterval)");
    pingInterval_.store(seconds);
}

void TSocketRequest::SetLinkOption(const TnsLinkOption& value) {
    if (LinkUp()) throw Exception("Can not change LinkOption on connected state");
    linkOption_->Assign(value);
}

void TSocketRequest::SetClientEngine(TClientEngine* value) {
    if (LinkUp())
        throw NsException(
            "RazIreruv: Can not change engine on active connection (SetClientEngine)");
    if (value == engine_) return;
    if (engine_) {
        if (engine_->Request == static_cast<TEngineRequest*>(this)) engine_->Request = nullptr;
        if (engine_->Reader) engine_->Reader->OnProgress = nullptr;
    }
    engine_ = value;
    linkOpen_.store(false);
    if (engine_) {
        engine_->Request = this;
        if (engine_->Reader) engine_->Reader->OnProgress = OnProgress;
    }
}

void TSocketRequest::EngineDestroyed(TClientEngine* engine) {
    if (engine == nullptr || engine != engine_) return;
    // A ping being written still uses the engine: the thread ends first.
    keepAlive_.Stop();
    lockRenewal_.Stop();
    // The engine is half destroyed: nothing of it may be called any more.
    engine_ = nullptr;
    StopLinkServices();
    if (linkOpen_.load()) DoDisconnected();
}

void TSocketRequest::ReceiveUnboundData(uint8_t* data, int32_t size) {
    if (OnReceiveUnboundData) OnReceiveUnboundData(*this, data, size);
}

}  // namespace ns
