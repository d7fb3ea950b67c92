// Linked into every executable of a ThreadSanitizer build only.
//
// Three hand-offs that Qt's inline templates start in our code and finish
// under locks inside libQt6Core, which the sanitizer does not see:
// - QFuture::then builds its continuation, with all its closure captured, on
//   the calling thread and stores it in the future under the future's lock;
//   the thread that finishes the future runs it, and the future's last owner
//   deletes it.
// - QMetaObject::invokeMethod with a function (how a continuation with a
//   context object reaches that object's thread) builds the call on the
//   calling thread and posts it under the event queue's lock; the receiving
//   thread runs it and deletes it.
// - QtConcurrent::run builds its task, with all its closure captured, on the
//   calling thread and queues it in a thread pool under the pool's lock; a
//   pool thread takes it from the queue and runs it. The task names itself
//   to its promise (setRunnable) just before it is queued, and the first
//   thing it does on the pool thread is ask that promise whether it was
//   cancelled (isCanceled): the hand-off is stated between the two, keyed
//   by the promise, so only the task's own first read of itself is ordered.
// Each enters libQt6Core through exported functions, defined here too so
// that calls from our code reach these definitions first. For the first two
// the definition wraps the work in a holder whose own writes go unrecorded,
// hands off at the holder's address and passes the holder on to Qt's
// definition. The holder takes the hand-off before it runs or deletes the
// work, and hands it on after running it. Either way, what one thread built
// is ordered before the next one's reads of it, and nothing else is, so a
// race inside the work itself, or with any other thread, is still reported.
#include "Platform/ThreadHandOff.h"

#include <QFutureInterfaceBase>
#include <QObject>
#include <QRunnable>
#include <dlfcn.h>
#include <functional>

namespace {
using Continuation = std::function<void(const QFutureInterfaceBase&)>;

template <typename Definition>
Definition qtDefinition(const char* symbol)
{
    return reinterpret_cast<Definition>(dlvsym(RTLD_NEXT, symbol, "Qt_6"));
}

class HandedOffContinuation {
public:
    explicit HandedOffContinuation(Continuation&& continuation)
        : m_continuation(std::move(continuation))
    {
    }
    HandedOffContinuation(HandedOffContinuation&&) = default;
    // Asked for by std::function, never made: Qt's own wrapper inside is
    // moved, not copied.
    HandedOffContinuation(const HandedOffContinuation&) = default;
    ~HandedOffContinuation() { ThreadHandOff::receive(this); }

    void operator()(const QFutureInterfaceBase& parent)
    {
        ThreadHandOff::receive(this);
        m_continuation(parent);
        ThreadHandOff::publish(this);
    }

private:
    Continuation m_continuation;
};

Continuation handedOff(Continuation&& continuation)
{
    Continuation holder;
    {
        const ThreadHandOff::UnrecordedWrites wrapping;
        holder = HandedOffContinuation(std::move(continuation));
    }
    // Held on the heap (it is not trivially copyable), so this address stays
    // while Qt moves the function around.
    ThreadHandOff::publish(holder.target<HandedOffContinuation>());
    return holder;
}

class HandedOffCall : public QtPrivate::QSlotObjectBase {
public:
    explicit HandedOffCall(QtPrivate::QSlotObjectBase* call)
        : QSlotObjectBase(&perform)
        , m_call(call)
    {
    }

private:
    static void perform(int which, QSlotObjectBase* self, QObject* receiver, void** arguments, bool* result)
    {
        auto* holder = static_cast<HandedOffCall*>(self);
        ThreadHandOff::receive(holder);
        switch (which) {
        case Call:
            holder->m_call->call(receiver, arguments);
            // The posting thread may let go of the call last and delete
            // it there, ordered by a reference count inside libQt6Core.
            ThreadHandOff::publish(holder);
            break;
        case Destroy:
            holder->m_call->destroyIfLastRef();
            delete holder;
            break;
        case Compare:
            *result = holder->m_call->compare(arguments);
            break;
        }
    }

    QtPrivate::QSlotObjectBase* m_call;
};
} // namespace

void QFutureInterfaceBase::setContinuation(Continuation func)
{
    using Definition = void (*)(QFutureInterfaceBase*, Continuation);
    static const auto qt = qtDefinition<Definition>("_ZN20QFutureInterfaceBase15setContinuationESt8functionIFvRKS_EE");
    qt(this, handedOff(std::move(func)));
}

void QFutureInterfaceBase::setContinuation(Continuation func, QFutureInterfaceBasePrivate* continuationFutureData)
{
    using Definition = void (*)(QFutureInterfaceBase*, Continuation, QFutureInterfaceBasePrivate*);
    static const auto qt = qtDefinition<Definition>(
        "_ZN20QFutureInterfaceBase15setContinuationESt8functionIFvRKS_EEP27QFutureInterfaceBasePrivate");
    qt(this, handedOff(std::move(func)), continuationFutureData);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    using Definition = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto qt = qtDefinition<Definition>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    HandedOffCall* holder = nullptr;
    {
        const ThreadHandOff::UnrecordedWrites wrapping;
        holder = new HandedOffCall(slot);
    }
    ThreadHandOff::publish(holder);
    return qt(object, holder, type, ret);
}

void QFutureInterfaceBase::setRunnable(QRunnable* runnable)
{
    using Definition = void (*)(QFutureInterfaceBase*, QRunnable*);
    static const auto qt = qtDefinition<Definition>("_ZN20QFutureInterfaceBase11setRunnableEP9QRunnable");
    ThreadHandOff::publish(this);
    qt(this, runnable);
}

bool QFutureInterfaceBase::isCanceled() const
{
    using Definition = bool (*)(const QFutureInterfaceBase*);
    static const auto qt = qtDefinition<Definition>("_ZNK20QFutureInterfaceBase10isCanceledEv");
    ThreadHandOff::receive(this);
    return qt(this);
}
