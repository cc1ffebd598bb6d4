#pragma once
// Locks the compiler checks: std::mutex and std::recursive_mutex wrapped as capabilities, so
// that clang's -Wthread-safety verifies every NS_GUARDED_BY, NS_REQUIRES and NS_EXCLUDES
// (system/ThreadAnnotations.h), in the manner of leveldb's port::Mutex and MutexLock.
//
//   ns::Mutex mu_;
//   int count_ NS_GUARDED_BY(mu_);
//   void Add() NS_EXCLUDES(mu_) { ns::MutexLock lock(mu_); ++count_; }
//
// A condition variable waits on a MutexLock (ns::CondVar). The order in which locks are taken
// is stated in one table, docs/architecture.md ("Locks and their order").

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "system/ThreadAnnotations.h"

namespace ns {

class CondVar;

// A standard mutex as a capability; Mutex and RecursiveMutex below.
template <typename StdMutex>
class NS_CAPABILITY("mutex") BasicMutex {
public:
    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void Lock() NS_ACQUIRE() { mu_.lock(); }
    void Unlock() NS_RELEASE() { mu_.unlock(); }
    bool TryLock() NS_TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // For the analysis only: states that the caller holds the lock.
    void AssertHeld() const NS_ASSERT_CAPABILITY(this) {}

    // BasicLockable, for std::condition_variable_any and std::scoped_lock; code uses MutexLock.
    void lock() NS_ACQUIRE() { mu_.lock(); }
    void unlock() NS_RELEASE() { mu_.unlock(); }

private:
    friend class CondVar;
    StdMutex mu_;
};

using Mutex = BasicMutex<std::mutex>;
// Re-entrant: the same thread may take it again. Kept only where a caller's path re-enters
// under the same lock by design; each use says why.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a lock for its scope. Unlock() and Lock() let a scope give the lock up for a while
// (to call out or to wait); the destructor releases it only when held.
template <typename M>
class NS_SCOPED_CAPABILITY BasicMutexLock {
public:
    explicit BasicMutexLock(M& mu) NS_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    // Takes over a lock the caller already holds (after a TryLock that succeeded, say).
    BasicMutexLock(M& mu, std::adopt_lock_t) NS_REQUIRES(mu) : mu_(mu) {}
    ~BasicMutexLock() NS_RELEASE() {
        if (held_) mu_.Unlock();
    }
    BasicMutexLock(const BasicMutexLock&) = delete;
    BasicMutexLock& operator=(const BasicMutexLock&) = delete;

    void Unlock() NS_RELEASE() {
        held_ = false;
        mu_.Unlock();
    }
    void Lock() NS_ACQUIRE() {
        mu_.Lock();
        held_ = true;
    }

private:
    friend class CondVar;
    M& mu_;
    bool held_ = true;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// Waits with the lock of a MutexLock given up meanwhile and held again on return. Over
// std::condition_variable, which waits on the Mutex's own std::mutex: no second lock inside,
// as std::condition_variable_any has, on the work models' hot paths.
// A predicate states the lock it reads under (NS_REQUIRES(mu_) on the lambda); the waits
// themselves are not analysed, as the analysis cannot tie the MutexLock to that lock.
class CondVar {
public:
    void Wait(MutexLock& lock) {
        TAdopted adopted(lock);
        cv_.wait(adopted.held);
    }
    template <typename Predicate>
    void Wait(MutexLock& lock, Predicate done) NS_NO_THREAD_SAFETY_ANALYSIS {
        TAdopted adopted(lock);
        while (!done()) cv_.wait(adopted.held);
    }
    // False when the deadline passed first.
    template <typename Clock, typename Duration, typename Predicate>
    bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate done) NS_NO_THREAD_SAFETY_ANALYSIS {
        TAdopted adopted(lock);
        while (!done()) {
            if (cv_.wait_until(adopted.held, deadline) == std::cv_status::timeout) return done();
        }
        return true;
    }
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                 Predicate done) NS_NO_THREAD_SAFETY_ANALYSIS {
        return WaitUntil(lock, std::chrono::steady_clock::now() + timeout, std::move(done));
    }
    void Signal() { cv_.notify_one(); }
    void SignalAll() { cv_.notify_all(); }

private:
    // The MutexLock's std::mutex lent to the wait and handed back on every way out (a
    // predicate may throw), so the MutexLock alone ever unlocks it. The analysis sees the
    // lock as held throughout.
    struct TAdopted {
        explicit TAdopted(MutexLock& lock) : held(lock.mu_.mu_, std::adopt_lock) {}
        ~TAdopted() { held.release(); }
        TAdopted(const TAdopted&) = delete;
        TAdopted& operator=(const TAdopted&) = delete;
        std::unique_lock<std::mutex> held;
    };
    std::condition_variable cv_;
};

}  // namespace ns
