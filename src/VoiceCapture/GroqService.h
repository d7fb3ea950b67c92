#pragma once

#include "GroqError.h"
#include "GroqTranscriptionResult.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class KeyItemStore;
struct APIRequest;

// The client of the cloud speech-to-text service: it keeps the user's API
// key in the keychain, uploads one audio file per request as a multipart
// form and hands back the detailed transcription, and tests a key by
// listing the service's models.
//
// The network calls return at once: the key and the file are read on the
// global pool, the exchange runs on the service client's network thread,
// and the future finishes as APIClient's do (on the GUI thread for a call
// made there). Every failure is the future's exception: GroqError, the raw
// NetworkError of a failed transfer, FileSystemError for an unreadable
// file, JSONError for an answer that does not decode. Nothing is retried.
// The key is read anew on every call and never logged.
class GroqService {
public:
    static GroqService& shared();

    GroqService();
    virtual ~GroqService();
    GroqService(const GroqService&) = delete;
    GroqService& operator=(const GroqService&) = delete;

    static inline const QString service = QStringLiteral("pro.korvinta.Quarvelline.groq");
    static inline const QString apiKeyAccount = QStringLiteral("apiKey");
    static inline const QString model = QStringLiteral("whisper-large-v3-turbo");
    // Where the service lives; tests point an instance at a loopback fake.
    static inline const QString serviceHost = QStringLiteral("https://api.groq.com");
    static constexpr int transcriptionTimeoutMs = 120'000;
    static constexpr int connectionTestTimeoutMs = 15'000;
    // The time-outs used, for requests made later; tests shorten them.
    std::atomic<int> transcriptionTimeout{transcriptionTimeoutMs};
    std::atomic<int> connectionTestTimeout{connectionTestTimeoutMs};

    // The largest answer taken in, of either call; a larger one fails as a
    // transfer failure (NetworkError), stopped at a declared length over the
    // cap or as the bytes received pass it. The largest answer the service
    // really gives is the transcription of the longest recording sent to it
    // (1500 s) with word timings: at four words a second some 6,000 words
    // of under 60 bytes, and some 300 segments of under 1 KiB with their
    // token ids, under 1 MiB together; the model list is a few KiB. Eight
    // times that leaves room for faster speech and fields the service adds.
    // Tests lower it; it applies to requests made later.
    static constexpr qint64 defaultMaxAnswerBytes = 8ll * 1024 * 1024;
    std::atomic<qint64> maxAnswerBytes{defaultMaxAnswerBytes};

    // Scheme, host and port the two addresses are made of (no "/" at the
    // end); serviceHost until changed. Applies to calls made later.
    void setHost(const QString& host);
    QString endpoint() const;
    QString modelsEndpoint() const;

    // Whether the keychain holds a key: an item whose bytes are non-empty
    // UTF-8 text. Caller's thread.
    virtual bool hasAPIKey();
    // Stores the key trimmed of white space and line breaks; an empty one
    // removes the item. Keychain failures are not reported. Caller's thread.
    virtual void setAPIKey(const QString& key);
    // Uploads the file for transcription ("verbose_json"); `language` is
    // sent unless absent, empty or "auto"; word timings on request.
    virtual QFuture<GroqTranscriptionResult> transcribe(const QString& filePath,
                                                         const std::optional<QString>& language,
                                                         bool wordTimestamps);
    // Succeeds when the service accepts the stored key.
    virtual QFuture<void> testConnection();

    // The key store of `service`, created on first use.
    virtual KeyItemStore& keys();

    // The media type the upload declares for a file name, by its extension
    // in any case.
    static QString mediaType(const QString& fileName);
    // The form sent for a transcription, byte for byte.
    static QByteArray multipartBody(const QString& boundary, const std::optional<QString>& language,
                                    bool wordTimestamps, const QString& fileName, const QByteArray& fileBytes);

private:
    // The stored key, or missingAPIKey thrown.
    QString readKey();
    QString host() const;
    APIRequest transcriptionRequest(const QString& filePath, const std::optional<QString>& language,
                                    bool wordTimestamps);
    APIRequest connectionTestRequest();

    mutable std::mutex m_lock;
    QString m_host;
    std::unique_ptr<KeyItemStore> m_keys;
};
