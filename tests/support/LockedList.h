#pragma once
// Values a peer's thread collects and a test reads, under one lock.
#include <utility>
#include <vector>

#include "system/Mutex.h"

namespace ns::test {

template <typename T>
class TLockedList {
public:
    void Add(T value) NS_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        values_.push_back(std::move(value));
    }
    std::vector<T> Values() NS_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return values_;
    }

private:
    Mutex mu_;
    std::vector<T> values_ NS_GUARDED_BY(mu_);
};

}  // namespace ns::test
