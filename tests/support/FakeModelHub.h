#pragma once

// A model hub for tests: a real HTTP server on 127.0.0.1 serving speech
// models by "<repository>/<variant>/manifest.json" and "<repository>/<variant>/<file>",
// each body sent in throttled chunks so that a download shows progress.
// A model is built at test time from the packaged acoustic model, a small
// dictionary and a unigram language model of the words given. Faults are
// scripted per path: another status, another body, a stall part-way.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <QUrl>
#include <optional>

class QTcpSocket;

class FakeModelHub : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit FakeModelHub(QObject* parent = nullptr);

    QUrl address() const;

    // A model of the engine's kind: the packaged acoustic model's files,
    // "model.dict" and "model.lm" for `words` (looked up in the packaged
    // dictionary).
    static QMap<QString, QByteArray> speechModel(const QStringList& words);
    // Serves the files under "<repository>/<variant>/" with a manifest that
    // lists them with their true sizes and hashes.
    void publish(const QString& repository, const QString& variant, const QMap<QString, QByteArray>& files,
                 const QString& engine = QStringLiteral("pocketsphinx"));
    // The manifest as published, for tests that change one field.
    QByteArray manifest(const QString& repository, const QString& variant) const;

    struct Fault {
        int status = 200;
        // Replaces the body when set.
        std::optional<QByteArray> body = std::nullopt;
        // Sends this many bytes of the body, then nothing more (a stall).
        std::optional<qint64> stallAfter = std::nullopt;
    };
    // Every later request of "<repository>/<variant>/<name>" meets the fault.
    void setFault(const QString& repository, const QString& variant, const QString& name, const Fault& fault);

    // Throttle: bytes per chunk and milliseconds between chunks.
    int chunkBytes = 512 * 1024;
    int chunkIntervalMs = 5;

    // Paths asked for, in order ("/<repository>/<variant>/<name>").
    QStringList requestedPaths() const { return m_requested; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void send(QTcpSocket* socket, QByteArray body, qint64 limit);

    quint16 m_port = 0;
    QHash<QString, QByteArray> m_files; // path -> body
    QHash<QString, Fault> m_faults;
    QStringList m_requested;
};
