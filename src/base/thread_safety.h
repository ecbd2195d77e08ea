// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which member and which functions expect a lock held. Other compilers
// see empty macros. The annotated mutex types live in base/mutex.h; the
// check runs as `make thread-safety` (clang++ -Wthread-safety -Werror).
#pragma once

#if defined(__clang__)
#define NARV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NARV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability" in Clang's terms).
#define CAPABILITY(x) NARV_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY NARV_THREAD_ANNOTATION(scoped_lockable)

// Data members: read under the lock (shared or exclusive), written only under
// the exclusive lock.
#define GUARDED_BY(x) NARV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NARV_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between members (checked with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) NARV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NARV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: the caller holds the lock (exclusively / at least shared), or
// must not hold it.
#define REQUIRES(...) NARV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NARV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) NARV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or let go of a lock.
#define ACQUIRE(...) NARV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NARV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NARV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NARV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NARV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) NARV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// A function that returns a reference to a lock.
#define RETURN_CAPABILITY(x) NARV_THREAD_ANNOTATION(lock_returned(x))
// Leaves a function out of the check; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS NARV_THREAD_ANNOTATION(no_thread_safety_analysis)
