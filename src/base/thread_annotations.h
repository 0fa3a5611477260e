// Clang thread-safety attributes. They document which lock guards which state and let a clang
// build check it with -Wthread-safety; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define OSKA_TSA(x) __attribute__((x))
#else
#define OSKA_TSA(x)
#endif

#define CAPABILITY(x) OSKA_TSA(capability(x))
#define SCOPED_CAPABILITY OSKA_TSA(scoped_lockable)
#define GUARDED_BY(x) OSKA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OSKA_TSA(pt_guarded_by(x))
#define REQUIRES(...) OSKA_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OSKA_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) OSKA_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OSKA_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OSKA_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OSKA_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OSKA_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OSKA_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OSKA_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS OSKA_TSA(no_thread_safety_analysis)
