/*
 * Keeps one connection to the PulseAudio server and turns its asynchronous calls into blocking
 * ones. A caller locks the loop, gets a context from `lockedContext`, which reconnects when
 * needed, starts an operation and waits in `finish` while callbacks on the loop's thread fill in
 * the answer and signal. Events go the other way: a server event leads to a new look at the
 * defaults, and `notify` tells the observers which changed. The blocking methods cannot be used on
 * the loop's own thread.
 */
#include "PulseAudio.h"

#include "Platform/PlatformLog.h"

#include <pulse/pulseaudio.h>

namespace {

// One answer of the server, filled in on the loop's thread.
template <typename T>
struct Answer {
    pa_threaded_mainloop* loop = nullptr;
    T value{};
    bool failed = false;
};

void contextStateChanged(pa_context*, void* loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

QString text(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

using Defaults = std::pair<QString, QString>;

// The default sink's and source's names.
void serverInfoAnswer(pa_context*, const pa_server_info* info, void* data)
{
    auto* a = static_cast<Answer<Defaults>*>(data);
    if (info)
        a->value = {text(info->default_sink_name), text(info->default_source_name)};
    else
        a->failed = true;
    pa_threaded_mainloop_signal(a->loop, 0);
}

// Waits, with the loop locked, until the operation ends; false when it
// could not even be started.
bool finish(pa_threaded_mainloop* loop, pa_operation* operation)
{
    if (!operation)
        return false;
    // The wait gives up the lock while it sleeps and has it again on return. A signal meant for
    // another waiter ends it too, so the state is checked each time.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
    return true;
}

} // namespace

PulseAudio& PulseAudio::shared()
{
    // Never deleted, so the loop and its thread stay usable while static objects are destroyed at
    // exit.
    static PulseAudio* instance = new PulseAudio();
    return *instance;
}

PulseAudio::PulseAudio()
{
    m_loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(m_loop, "pulseaudio");
    pa_threaded_mainloop_start(m_loop);
}

bool PulseAudio::ensureConnected()
{
    pa_threaded_mainloop_lock(m_loop);
    const bool ready = lockedContext() != nullptr;
    pa_threaded_mainloop_unlock(m_loop);
    return ready;
}

pa_context* PulseAudio::lockedContext()
{
    // The caller holds the loop's lock, and the pointer is good only that long, since a later
    // caller may replace a failed context.
    if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        return m_context;
    dropContextLocked();
    return connectLocked() ? m_context : nullptr;
}

void PulseAudio::dropContextLocked()
{
    if (!m_context)
        return;
    // Cleared first, because disconnecting changes the state and would still call back for a
    // context that is being let go.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

bool PulseAudio::connectLocked()
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Zephraxis");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Zephraxis", properties);
    pa_proplist_free(properties);
    if (!m_context)
        return false;
    pa_context_set_state_callback(m_context, contextStateChanged, m_loop);
    // The server comes from PULSE_SERVER or the usual per-user places.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        PLATFORM_LOG(QStringLiteral("PulseAudio: cannot connect: ") + errorText(pa_context_errno(m_context)));
        dropContextLocked();
        return false;
    }
    // The state is read before each wait: a context that is ready or has failed already must not
    // be waited for, as no further signal may come.
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            PLATFORM_LOG(QStringLiteral("PulseAudio: cannot connect: ") + errorText(pa_context_errno(m_context)));
            dropContextLocked();
            return false;
        }
        pa_threaded_mainloop_wait(m_loop);
    }

    // Learn the defaults as they are now, so that a later change is told
    // apart from the first answer.
    Answer<Defaults> answer{m_loop};
    finish(m_loop, pa_context_get_server_info(m_context, serverInfoAnswer, &answer));
    // After a failed answer both names are empty, and the next one with names counts as a change.
    m_knownDefaultSink = answer.value.first;
    m_knownDefaultSource = answer.value.second;

    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
            // The number holds both what changed and how; the mask leaves the part that says what.
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
                static_cast<PulseAudio*>(self)->serverChangedLocked();
        },
        this);
    pa_operation* subscribe = pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (subscribe)
        pa_operation_unref(subscribe);
    return true;
}

// On the loop's thread: the server's defaults may have changed.
void PulseAudio::serverChangedLocked()
{
    // This thread delivers the answers, so it cannot wait for one: the comparison happens in the
    // callback.
    pa_operation* operation = pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* self = static_cast<PulseAudio*>(data);
            if (!info)
                return;
            const QString sink = text(info->default_sink_name);
            const QString source = text(info->default_source_name);
            const bool sinkChanged = sink != self->m_knownDefaultSink;
            const bool sourceChanged = source != self->m_knownDefaultSource;
            // Stored before telling, so that the same names in a later answer are no change.
            // Server events have other causes too; if only the source went from "a" to "b", only
            // the source event is sent.
            self->m_knownDefaultSink = sink;
            self->m_knownDefaultSource = source;
            if (sinkChanged)
                self->notify(ServerEvent::defaultSinkChanged);
            if (sourceChanged)
                self->notify(ServerEvent::defaultSourceChanged);
        },
        this);
    if (operation)
        pa_operation_unref(operation);
}

void PulseAudio::notify(ServerEvent event)
{
    std::lock_guard delivering(m_deliveryMutex);
    // Shared pointers keep an observer alive when it is removed during delivery, and with the
    // list's lock freed an observer may add another. Observers run on the loop's thread, so they
    // must not query the server from there.
    QList<std::shared_ptr<ServerObserver>> observers;
    {
        std::lock_guard guard(m_observersMutex);
        for (const auto& entry : m_observers)
            observers << entry.second;
    }
    for (const auto& observer : observers)
        (*observer)(event);
}

int PulseAudio::addServerObserver(ServerObserver observer)
{
    std::lock_guard guard(m_observersMutex);
    const int token = m_nextToken++;
    m_observers.append({token, std::make_shared<ServerObserver>(std::move(observer))});
    return token;
}

// Once this returns the observer is not called again. The caller must not hold a lock the observer
// takes, or the two wait for each other.
void PulseAudio::removeServerObserver(int token)
{
    {
        // This lock is freed before the next is taken: `notify` takes them in the opposite order,
        // and holding both here could deadlock.
        std::lock_guard guard(m_observersMutex);
        m_observers.removeIf([token](const auto& entry) { return entry.first == token; });
    }
    // Waits for a delivery under way, which may still hold the observer.
    std::lock_guard delivered(m_deliveryMutex);
}

template <typename Result, typename Start>
std::optional<Result> PulseAudio::query(Start start)
{
    // The callback writes into this local, which works because `finish` does not return before the
    // operation has ended. The lock is held from start to wait, so the signal cannot come too
    // early.
    Answer<Result> answer{m_loop};
    pa_threaded_mainloop_lock(m_loop);
    pa_context* context = lockedContext();
    const bool ran = context && finish(m_loop, start(context, &answer));
    pa_threaded_mainloop_unlock(m_loop);
    if (!ran || answer.failed)
        return std::nullopt;
    return answer.value;
}

std::optional<QList<PulseAudio::Source>> PulseAudio::sources()
{
    return query<QList<Source>>([](pa_context* context, Answer<QList<Source>>* answer) {
        return pa_context_get_source_info_list(
            context,
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* a = static_cast<Answer<QList<Source>>*>(data);
                // Called once per source with `eol` 0, then a last time without one: above 0 for
                // the end, below 0 for a failure. Two sources make three calls, and only the third
                // signals.
                if (eol < 0)
                    a->failed = true;
                if (eol != 0) {
                    pa_threaded_mainloop_signal(a->loop, 0);
                    return;
                }
                // A microphone is the monitor of no sink and carries the invalid index; another
                // index marks a source that records a sink's output.
                a->value.append(Source{info->index, text(info->name), text(info->description),
                                       int(info->sample_spec.channels),
                                       info->monitor_of_sink != PA_INVALID_INDEX});
            },
            answer);
    });
}

std::optional<QList<PulseAudio::Sink>> PulseAudio::sinks()
{
    return query<QList<Sink>>([](pa_context* context, Answer<QList<Sink>>* answer) {
        return pa_context_get_sink_info_list(
            context,
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* a = static_cast<Answer<QList<Sink>>*>(data);
                if (eol < 0)
                    a->failed = true;
                if (eol != 0) {
                    pa_threaded_mainloop_signal(a->loop, 0);
                    return;
                }
                a->value.append(Sink{info->index, text(info->name), text(info->description),
                                     text(info->monitor_source_name)});
            },
            answer);
    });
}

std::optional<std::pair<QString, QString>> PulseAudio::serverDefaults()
{
    return query<Defaults>([](pa_context* context, Answer<Defaults>* answer) {
        return pa_context_get_server_info(context, serverInfoAnswer, answer);
    });
}

QString PulseAudio::defaultSinkName()
{
    const auto defaults = serverDefaults();
    // A failed query and a server without a default both come out as an empty name.
    return defaults ? defaults->first : QString();
}

QString PulseAudio::defaultSourceName()
{
    const auto defaults = serverDefaults();
    return defaults ? defaults->second : QString();
}

QString PulseAudio::defaultSinkMonitorName()
{
    const QString sink = defaultSinkName();
    if (sink.isEmpty())
        return {};
    const auto all = sinks();
    if (!all)
        return {};
    for (const Sink& candidate : *all)
        if (candidate.name == sink)
            return candidate.monitorSource;
    return {};
}

int PulseAudio::setDefaultSource(const QString& name) { return setDefault(false, name); }
int PulseAudio::setDefaultSink(const QString& name) { return setDefault(true, name); }

// Returns 0 on success, otherwise a PulseAudio error code that `errorText` can put into words.
int PulseAudio::setDefault(bool sink, const QString& name)
{
    struct Outcome {
        pa_threaded_mainloop* loop;
        int error = 0;
    } outcome{m_loop};
    const QByteArray bytes = name.toUtf8();
    auto done = [](pa_context* context, int success, void* data) {
        auto* o = static_cast<Outcome*>(data);
        o->error = success ? 0 : pa_context_errno(context);
        pa_threaded_mainloop_signal(o->loop, 0);
    };
    pa_threaded_mainloop_lock(m_loop);
    pa_context* context = lockedContext();
    int result = PA_ERR_CONNECTIONREFUSED;
    if (context) {
        pa_operation* operation = sink ? pa_context_set_default_sink(context, bytes.constData(), done, &outcome)
                                       : pa_context_set_default_source(context, bytes.constData(), done, &outcome);
        result = finish(m_loop, operation) ? outcome.error : pa_context_errno(context);
    }
    pa_threaded_mainloop_unlock(m_loop);
    return result;
}

// Needs the loop's lock and a state callback on the stream that signals the loop. An empty text
// means ready, otherwise it says why the stream failed.
QString PulseAudio::waitUntilReadyLocked(pa_stream* stream)
{
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return {};
        if (!PA_STREAM_IS_GOOD(state))
            return errorText(pa_context_errno(pa_stream_get_context(stream)));
        pa_threaded_mainloop_wait(m_loop);
    }
}

void PulseAudio::releaseStream(pa_stream* stream)
{
    if (!stream)
        return;
    pa_threaded_mainloop_lock(m_loop);
    // With these callbacks gone and the lock held, none of them can reach its owner's data any
    // more, not even while disconnecting.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    // Only a stream being connected or in use is disconnected; one that failed or ended just loses
    // its reference.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_threaded_mainloop_unlock(m_loop);
}

QString PulseAudio::errorText(int code) { return QString::fromUtf8(pa_strerror(code)); }
