#pragma once

// The cloud speech service's stand-in for tests: a real HTTP server on
// 127.0.0.1 at a free port, serving the transcription and model-list paths.
// It takes the multipart form of every upload apart, as the service would,
// and answers from scripts; a request without the accepted key
// ("Authorization: Bearer <key>") is refused with 401 as the service does.
// Unscripted paths answer 404.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

class FakeSpeechCloud : public QAbstractHttpServer {
    Q_OBJECT
public:
    static inline const QString transcriptionsPath = QStringLiteral("/openai/v1/audio/transcriptions");
    static inline const QString modelsPath = QStringLiteral("/openai/v1/models");

    struct Reply {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        // Sent as "Location" when not empty (redirects).
        QByteArray location;
        // Written as they are in place of an HTTP answer, then the
        // connection is closed.
        QByteArray raw;
        // Keep the connection open and never answer (client time-outs).
        bool neverAnswer = false;
    };

    // One part of a multipart form.
    struct Part {
        QByteArray name;
        // Present for a file part.
        std::optional<QByteArray> fileName;
        QByteArray contentType;
        QByteArray data;
    };

    struct Request {
        QByteArray method;
        QString path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // The form's parts in order; none when the body is not a well-formed
        // form for the boundary its Content-Type names.
        std::optional<QList<Part>> parts;

        // The first header of that name (case-insensitive); empty when absent.
        QByteArray header(const QByteArray& name) const;
        // The boundary named by "Content-Type: multipart/form-data; boundary=…".
        QByteArray boundary() const;
        // The values of the text fields called `name`, in order.
        QList<QByteArray> fields(const QByteArray& name) const;
        // The form's one file part, if any.
        std::optional<Part> file() const;
    };

    explicit FakeSpeechCloud(QObject* parent = nullptr);

    // "http://127.0.0.1:<port>": what the client's host is set to.
    QString host() const;

    // Only this key gets in; the default is "test-key".
    void acceptKey(const QByteArray& key) { m_key = key; }
    // Every later request to `path` gets `reply`.
    void answer(const QString& path, const Reply& reply) { m_replies.insert(path, reply); }
    // A verbose_json answer to transcriptions (status 200).
    void answerJSON(const QByteArray& json) { answer(transcriptionsPath, {.body = json}); }

    QList<Request> requests() const { return m_requests; }

    // Splits a multipart form; none when it is not well formed.
    static std::optional<QList<Part>> parseForm(const QByteArray& body, const QByteArray& boundary);

signals:
    void requestReceived();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    quint16 m_port = 0;
    QByteArray m_key = "test-key";
    QHash<QString, Reply> m_replies;
    QList<Request> m_requests;
};
