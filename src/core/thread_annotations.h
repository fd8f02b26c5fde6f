// Lock contracts the compiler checks: clang's thread-safety attributes behind
// macros that are empty for every other compiler. A clang build with
// -Wthread-safety -Wthread-safety-beta turns a guarded member touched without
// its lock, a function called with a lock it must not hold, or two locks taken
// against their declared order into a diagnostic (the lock_check target makes
// it an error; see the README's threads and locks).
#pragma once

#if defined(__clang__)
#define HV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex), or a scope object that holds one.
#define CAPABILITY(x) HV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HV_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the lock held (shared for reads).
#define GUARDED_BY(x) HV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HV_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: a lock declared ACQUIRED_AFTER(m) is never held when m is taken.
#define ACQUIRED_BEFORE(...) HV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function's caller holds these locks, or must not hold them.
#define REQUIRES(...) HV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) HV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function takes or gives back a lock it does not release or take itself.
#define ACQUIRE(...) HV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) HV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// A function that returns a reference to a lock: callers lock what it names.
#define RETURN_CAPABILITY(x) HV_THREAD_ANNOTATION(lock_returned(x))

// Where the analysis cannot follow the locking; give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS HV_THREAD_ANNOTATION(no_thread_safety_analysis)
