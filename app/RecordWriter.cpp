#include "app/RecordWriter.h"

#include <utility>

namespace ns {

TRecordWriter::~TRecordWriter() {
    Finish();
}

std::string TRecordWriter::Post(TJob job) {
    MutexLock lock(mu_);
    if (!error_.empty() || stop_) return error_;
    waiting_ = std::move(job);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    changed_.SignalAll();
    return {};
}

std::string TRecordWriter::Finish() {
    {
        MutexLock lock(mu_);
        stop_ = true;
        changed_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mu_);
    return error_;
}

void TRecordWriter::Run() {
    MutexLock lock(mu_);
    for (;;) {
        while (!waiting_ && !stop_) changed_.Wait(lock);
        if (!waiting_) return;  // stopped with nothing left to run
        TJob job = std::move(waiting_);
        waiting_ = nullptr;
        lock.Unlock();
        std::string error = job();
        lock.Lock();
        if (!error.empty() && error_.empty()) error_ = std::move(error);
        if (!error_.empty()) waiting_ = nullptr;
    }
}

}  // namespace ns
