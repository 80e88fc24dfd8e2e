// Lock rules that clang checks at compile time (-Wthread-safety): which lock
// guards which data, and which functions need a lock held or free. Other
// compilers see nothing.
#ifndef SHRINKDIR_PLATFORM_THREAD_ANNOTATIONS_H_
#define SHRINKDIR_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define SHRINKDIR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SHRINKDIR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SHRINKDIR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SHRINKDIR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SHRINKDIR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SHRINKDIR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) SHRINKDIR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SHRINKDIR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SHRINKDIR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SHRINKDIR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS SHRINKDIR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // SHRINKDIR_PLATFORM_THREAD_ANNOTATIONS_H_
