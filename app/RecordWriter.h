#pragma once
// Keeps the record of a partial download on a thread of its own: flushing the file and
// rewriting the record takes the disk some milliseconds each time, which the download
// would otherwise wait for every MiB.
#include <functional>
#include <string>
#include <thread>

#include "system/Mutex.h"

namespace ns {

class TRecordWriter {
public:
    // Flushes bytes and writes their record; returns an error text, or "" when done.
    using TJob = std::function<std::string()>;

    TRecordWriter() = default;
    // Finish.
    ~TRecordWriter();
    TRecordWriter(const TRecordWriter&) = delete;
    TRecordWriter& operator=(const TRecordWriter&) = delete;

    // Runs job on the writer's thread after the one running now; a job still waiting is
    // replaced, as its record is older. Returns the error text of an earlier job that
    // failed (job is then dropped), else "".
    std::string Post(TJob job) NS_EXCLUDES(mu_);
    // Waits until the jobs posted have run, then ends the thread. Returns the first error
    // text, else "". A Post afterwards runs nothing and returns that text.
    std::string Finish() NS_EXCLUDES(mu_);

private:
    void Run() NS_EXCLUDES(mu_);

    Mutex mu_;
    CondVar changed_;
    TJob waiting_ NS_GUARDED_BY(mu_);
    bool stop_ NS_GUARDED_BY(mu_) = false;
    std::string error_ NS_GUARDED_BY(mu_);
    std::thread thread_;  // started by the first Post, joined by Finish
};

}  // namespace ns
