#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// The process's one connection to the PulseAudio server, driven by a
// threaded main loop. Connects on first use and again after the server went
// away. The calls below block until the server answered; they must not be
// made from the main loop's own thread (inside a stream or event callback).
class PulseAudio {
public:
    struct Source {
        uint32_t index = 0;
        QString name;
        QString description;
        int channels = 0;
        bool isMonitor = false;
    };
    struct Sink {
        uint32_t index = 0;
        QString name;
        QString description;
        QString monitorSource;
    };
    enum class ServerEvent { defaultSinkChanged, defaultSourceChanged };
    using ServerObserver = std::function<void(ServerEvent)>;

    static PulseAudio& shared();

    // True when a connection is (now) ready.
    bool ensureConnected();
    // The server's sources in its order; none when they cannot be read.
    std::optional<QList<Source>> sources();
    std::optional<QList<Sink>> sinks();
    // Empty when there is no such default or no server.
    QString defaultSourceName();
    QString defaultSinkName();
    // The default sink's monitor source; empty without a default sink.
    QString defaultSinkMonitorName();
    // 0 when the server accepted the change, else a PulseAudio error code.
    int setDefaultSource(const QString& name);
    int setDefaultSink(const QString& name);
    static QString errorText(int code);

    // Observers run on the main loop's thread: they must hand work on rather
    // than call back into this class. Returns a token for removal.
    int addServerObserver(ServerObserver observer);
    // Once it returns the observer no longer runs, also not on the main
    // loop's thread at that moment, so its owner may go.
    void removeServerObserver(int token);

    // For streams of this connection: the loop and a context known to be
    // ready, with the loop locked by the caller.
    pa_threaded_mainloop* mainloop() const { return m_loop; }
    pa_context* lockedContext();
    // With the loop locked, after the stream was connected: waits until it
    // runs. Empty then, else the server's reason. The stream's state
    // callback must signal the loop while this waits.
    QString waitUntilReadyLocked(pa_stream* stream);
    // Takes the loop lock: detaches the stream's callbacks, disconnects and
    // releases it. Null is fine.
    void releaseStream(pa_stream* stream);

private:
    PulseAudio();
    ~PulseAudio() = delete;
    bool connectLocked();
    void dropContextLocked();
    void serverChangedLocked();
    void notify(ServerEvent event);
    template <typename Result, typename Start>
    std::optional<Result> query(Start start);
    int setDefault(bool sink, const QString& name);
    std::optional<std::pair<QString, QString>> serverDefaults();

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    QString m_knownDefaultSink;
    QString m_knownDefaultSource;
    std::mutex m_observersMutex;
    QList<std::pair<int, std::shared_ptr<ServerObserver>>> m_observers;
    // Held while observers run; recursive, so an observer may remove itself.
    std::recursive_mutex m_deliveryMutex;
    int m_nextToken = 1;
};
