#pragma once
// Lock annotations in the manner of Clang's thread-safety attributes. They state, next to a
// field or a mutex, which lock guards what and in which order locks are taken. Clang reads
// them (and checks them with -Wthread-safety where the mutex type is a capability); every
// other compiler sees nothing. The standard mutexes are not capabilities in libstdc++, so
// here they serve mostly as checked-by-eye documentation.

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
