// Which lock guards which data, written so that Clang's thread-safety
// analysis (-Wthread-safety) checks it; under other compilers the marks
// expand to nothing and stay documentation.
//
//   class Table {
//     Mutex mu_;                                   // a type marked VELMORA_CAPABILITY
//     std::map<int, int> rows_ VELMORA_GUARDED_BY(mu_);
//     void AddLocked(int k) VELMORA_REQUIRES(mu_);  // the caller holds mu_
//   };
//
// Clang reads a lock as taken only through functions marked VELMORA_ACQUIRE
// (and scoped guards marked VELMORA_SCOPED_CAPABILITY); the standard
// library's std::lock_guard carries no marks, so a marked mutex type brings
// its own (see app/shell/locks.h).
#pragma once

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define VELMORA_CAPABILITY(name) VELMORA_THREAD_ANNOTATION(capability(name))
// A guard that holds a lock for its own life.
#define VELMORA_SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
// Data read and written only while holding `lock`.
#define VELMORA_GUARDED_BY(lock) VELMORA_THREAD_ANNOTATION(guarded_by(lock))
// A function whose caller holds the locks.
#define VELMORA_REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks itself, so its caller must not hold them.
#define VELMORA_EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Functions that take and release locks (or the guard's own lock when none is named).
#define VELMORA_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMORA_TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELMORA_RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the analysis skips (its locking is beyond what it can follow).
#define VELMORA_NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)
