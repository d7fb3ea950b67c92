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
//
// Such a child also shares the calling thread's runtime state, and the
// runtime puts off a signal that arrives outside its own wrappers until the
// thread next passes through one. A signal that came to the calling thread
// while the clone ran (the kernel then restarts the clone) was thus run by
// the child, from inside Qt's small stack for it, which overran into the
// parent's frames: the parent crashed on its return (a SIGTERM arriving as
// the permissions window asked pactl about microphones). The calling thread
// blocks every signal around such a clone, so none is put off meanwhile, and
// the child restores the thread's mask before it goes on to its exec.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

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

// What a child that runs in the parent's memory starts with.
struct SharedMemoryChild {
    int (*function)(void*);
    void* argument;
    sigset_t callerMask;
};

int startSharedMemoryChild(void* data)
{
    const auto* child = static_cast<const SharedMemoryChild*>(data);
    // Straight to the kernel: the runtime's wrapper would act on the
    // parent's state.
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &child->callerMask, nullptr, _NSIG / 8);
    return child->function(child->argument);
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
    if (!direct)
        return sanitizerClone()(function, stack, flags, argument, parentThreadId, threadStorage, childThreadId);
    // Only a parent that waits for its child's exec keeps this alive for it.
    if (!(flags & CLONE_VFORK))
        return direct(function, stack, flags, argument, parentThreadId, threadStorage, childThreadId);
    SharedMemoryChild child{function, argument, {}};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &child.callerMask);
    const int result =
        direct(startSharedMemoryChild, stack, flags, &child, parentThreadId, threadStorage, childThreadId);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &child.callerMask, nullptr);
    errno = error;
    return result;
}
