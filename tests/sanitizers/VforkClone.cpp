// Linked into every executable of a ThreadSanitizer build only.
//
// QProcess starts a program through clone(CLONE_VM | CLONE_VFORK): the child
// runs in the parent's memory until its exec. gcc's ThreadSanitizer runtime
// takes every clone for a fork and runs its after-fork bookkeeping in that
// child, on state the parent shares; back in the parent, the calling thread's
// later writes go unrecorded, and a thread that then reads that memory is
// reported as racing with whatever was written there before. A clone that
// shares memory hands the child nothing to model (it only execs), so it goes
// to the C library's clone directly; any other clone keeps the runtime's
// handling.
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

namespace {
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction libraryClone()
{
    static const CloneFunction function = [] {
        void* library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return library ? reinterpret_cast<CloneFunction>(dlsym(library, "clone")) : nullptr;
    }();
    return function;
}

CloneFunction sanitizerClone()
{
    static const auto function = reinterpret_cast<CloneFunction>(dlsym(RTLD_NEXT, "clone"));
    return function;
}
} // namespace

extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...)
{
    va_list rest;
    va_start(rest, argument);
    pid_t* parentThreadId = va_arg(rest, pid_t*);
    void* threadStorage = va_arg(rest, void*);
    pid_t* childThreadId = va_arg(rest, pid_t*);
    va_end(rest);
    const CloneFunction direct = (flags & CLONE_VM) ? libraryClone() : nullptr;
    return (direct ? direct : sanitizerClone())(function, stack, flags, argument, parentThreadId, threadStorage,
                                                childThreadId);
}
