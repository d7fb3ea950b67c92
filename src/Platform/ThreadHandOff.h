#pragma once

// Work handed to another thread through Qt's event queue or thread pool
// changes hands under locks inside Qt. Qt is not built with ThreadSanitizer,
// so it cannot see those locks and would report the receiving thread's first
// look at the work as a race with the thread that prepared it. These calls
// state what the locks guarantee; outside a ThreadSanitizer build they are
// empty.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace ThreadHandOff {

// Everything this thread wrote so far is visible to a thread that later
// calls receive() with the same channel.
inline void publish(const void* channel)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(channel));
#else
    (void)channel;
#endif
}

inline void receive(const void* channel)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(channel));
#else
    (void)channel;
#endif
}

// Writes made while this lives go unrecorded: for Qt's own wrapper around
// posted work, built in our code after publish() and read on the other
// side only by Qt or after receive().
class UnrecordedWrites {
public:
    UnrecordedWrites()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_begin();
#endif
    }
    ~UnrecordedWrites()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_end();
#endif
    }
    UnrecordedWrites(const UnrecordedWrites&) = delete;
    UnrecordedWrites& operator=(const UnrecordedWrites&) = delete;
};

} // namespace ThreadHandOff
