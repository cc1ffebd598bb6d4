#pragma once
// Lock annotations in the manner of Clang's thread-safety attributes. They state, next to a
// field or a mutex, which lock guards what and in which order locks are taken. Clang reads
// them (and checks them with -Wthread-safety where the mutex type is a capability); every
// other compiler sees nothing. The standard mutexes are not capabilities in libstdc++: locks
// are ns::Mutex and ns::RecursiveMutex (system/Mutex.h), which are, so the clang build with
// -Wthread-safety -Werror checks every annotation.

#if defined(__clang__)
#define NS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NS_THREAD_ANNOTATION(x)
#endif

// The field is read and written only with the named lock held.
#define NS_GUARDED_BY(x) NS_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the named lock held.
#define NS_PT_GUARDED_BY(x) NS_THREAD_ANNOTATION(pt_guarded_by(x))
// This lock is taken only after (or before) the named locks, never the other way round.
#define NS_ACQUIRED_AFTER(...) NS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NS_ACQUIRED_BEFORE(...) NS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds (or must not hold) the named locks.
#define NS_REQUIRES(...) NS_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define NS_EXCLUDES(...) NS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A type that is a lock, and a scoped holder of one (system/Mutex.h).
#define NS_CAPABILITY(x) NS_THREAD_ANNOTATION(capability(x))
#define NS_SCOPED_CAPABILITY NS_THREAD_ANNOTATION(scoped_lockable)
// The function takes, gives back or tries to take the named locks (itself when none named).
#define NS_ACQUIRE(...) NS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NS_RELEASE(...) NS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NS_TRY_ACQUIRE(...) NS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis that the lock is held here (checked at run time where it can be).
#define NS_ASSERT_CAPABILITY(x) NS_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the named lock.
#define NS_RETURN_CAPABILITY(x) NS_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow this function (a lock handed between threads, say); the reason
// is written beside each use.
#define NS_NO_THREAD_SAFETY_ANALYSIS NS_THREAD_ANNOTATION(no_thread_safety_analysis)
