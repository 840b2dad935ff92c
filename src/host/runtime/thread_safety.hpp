#pragma once
// Lock annotations the compiler checks: clang's thread-safety analysis proves
// that a member marked VESK_GUARDED_BY(m) is touched only while `m` is held,
// and that a function marked VESK_REQUIRES(m) is called only by one holding it.
// The `thread_safety` test runs that analysis over every unit with clang,
// whatever compiler builds the tree, and a clang build makes a breach an
// error too; other compilers ignore the marks, so they change nothing in the
// code they generate.

#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define VESK_CAPABILITY(name) VESK_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define VESK_SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define VESK_GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define VESK_PT_GUARDED_BY(x) VESK_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the lock held (and left so).
#define VESK_REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock (the object itself when none is named).
#define VESK_ACQUIRE(...) VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VESK_ACQUIRE_SHARED(...) VESK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define VESK_TRY_ACQUIRE(...) VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VESK_TRY_ACQUIRE_SHARED(...) VESK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// A function that releases the lock.
#define VESK_RELEASE(...) VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VESK_RELEASE_SHARED(...) VESK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function called only without the lock held.
#define VESK_EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function whose locking the analysis cannot follow; say why where it is used.
#define VESK_NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)
