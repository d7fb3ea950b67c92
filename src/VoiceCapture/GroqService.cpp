/*
 * Runs the two calls to the cloud speech service through one path. exchange() takes a function
 * that prepares the request and one that reads the answer, and transcribe() and testConnection()
 * differ only in those two. Preparing reads the key, and for a transcription the file too, and
 * throws when either cannot be had; reading goes through successBody(), which turns a bad status
 * into a GroqError. The host and the key store are guarded by m_lock, while the time-outs and the
 * answer cap are atomics read as a request is prepared.
 */
#include "GroqService.h"

#include "Keys/KeychainItemStore.h"
#include "Platform/Dispatch.h"
#include "Platform/FileSystemError.h"
#include "Platform/UUIDString.h"
#include "Service/APIClient.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace {
const QString kTranscriptionsPath = QStringLiteral("/openai/v1/audio/transcriptions");
const QString kModelsPath = QStringLiteral("/openai/v1/models");

// The text of UTF-8 bytes; none when they are not UTF-8.
std::optional<QString> utf8Text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Both calls start from here, so the key header, the time-out, the answer cap and the redirect
// rule are set in one place.
APIRequest requestTo(const QString& address, const QString& key, int timeoutMs, qint64 maxAnswerBytes)
{
    APIRequest prepared;
    prepared.request.setUrl(QUrl(address));
    prepared.request.setTransferTimeout(timeoutMs);
    prepared.maxBodyBytes = maxAnswerBytes;
    prepared.request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    // The key goes to the service's own origin only, never along a
    // redirect to another host.
    prepared.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return prepared;
}

// The 2xx body of an answer; the service's failure otherwise.
QByteArray successBody(const APIReply& reply)
{
    if (!reply.status)
        throw GroqError::invalidResponse();
    // A body that is not UTF-8 is dropped but the status is kept: a 502 with such a body reads
    // "Groq API error 502: ".
    if (*reply.status < 200 || *reply.status > 299)
        throw GroqError::requestFailed(*reply.status, utf8Text(reply.body).value_or(QString()));
    return reply.body;
}

// Prepares the request on the global pool (keychain and file reads may
// block), sends it once from the service client's network thread and reads
// the answer there with `interpret`. Whatever either throws fails the
// future.
template <typename T>
QFuture<T> exchange(std::function<APIRequest()> prepare, std::function<T(const APIReply&)> interpret)
{
    using Answer = APIClient::Answer<T>;
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // A void exchange has no value to carry, so its result is stored as std::monostate. Each path
    // below must end in an answer, since that is what settles the future.
    return APIClient::shared().onNetworkThread<T>([prepare, interpret](Answer answer) {
        Dispatch::globalAsync([prepare, interpret, answer] {
            std::optional<APIRequest> request;
            try {
                request = prepare();
            } catch (...) {
                answer(APIResult<Stored>::failure(std::current_exception()));
                // Going on would dereference the empty request and answer a second time.
                return;
            }
            // The request is copied into the task because this pool task may end before the
            // exchange does.
            const bool queued = APIClient::shared().runOnNetworkThread([request = *request, interpret, answer] {
                APIClient::shared().sendOn(request, [interpret, answer](const APIResult<APIReply>& sent) {
                    try {
                        // Rethrown so that a failed transfer and a throwing `interpret` share the
                        // catch below; the value is read only when there is no error.
                        if (sent.error)
                            std::rethrow_exception(sent.error);
                        if constexpr (std::is_void_v<T>) {
                            interpret(*sent.value);
                            answer(APIResult<Stored>::of(std::monostate{}));
                        } else {
                            answer(APIResult<Stored>::of(interpret(*sent.value)));
                        }
                    } catch (...) {
                        answer(APIResult<Stored>::failure(std::current_exception()));
                    }
                });
            });
            // Not queued means the task above will not run, so the failure has to be answered from
            // here.
            if (!queued)
                answer(APIResult<Stored>::failed(APIClient::networkEnded()));
        });
    });
}
} // namespace

GroqService& GroqService::shared()
{
    // Never deleted, so tasks that captured `this` can still use it while the process ends.
    static auto* instance = new GroqService;
    return *instance;
}

GroqService::GroqService() : m_host(serviceHost) {}

GroqService::~GroqService() = default;

void GroqService::setHost(const QString& host)
{
    std::lock_guard guard(m_lock);
    m_host = host;
}

QString GroqService::host() const
{
    // Copied out under the lock, as setHost() may replace the string on another thread. endpoint()
    // and modelsEndpoint() come through here, so neither may be called with m_lock held: the mutex
    // is not recursive.
    std::lock_guard guard(m_lock);
    return m_host;
}

QString GroqService::endpoint() const
{
    return host() + kTranscriptionsPath;
}

QString GroqService::modelsEndpoint() const
{
    return host() + kModelsPath;
}

KeyItemStore& GroqService::keys()
{
    // The lock keeps two first callers from making two stores. The reference stays valid after the
    // lock is released because m_keys is not replaced once set.
    std::lock_guard guard(m_lock);
    if (!m_keys)
        m_keys = std::make_unique<KeychainItemStore>(service);
    return *m_keys;
}

bool GroqService::hasAPIKey()
{
    const KeychainRead read = keys().read(apiKeyAccount);
    if (!read.isFound())
        return false;
    const std::optional<QString> key = utf8Text(read.bytes());
    return key && !key->isEmpty();
}

void GroqService::setAPIKey(const QString& key)
{
    // A pasted " abc" with a line break is stored as "abc"; three spaces trim to nothing and
    // remove the item.
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty()) {
        keys().remove(apiKeyAccount);
        return;
    }
    QByteArray bytes = trimmed.toUtf8();
    keys().write(bytes, apiKeyAccount);
    // Wiped only after the write, which needs the bytes.
    KeychainRead::wipe(bytes);
}

QString GroqService::readKey()
{
    const KeychainRead read = keys().read(apiKeyAccount);
    std::optional<QString> key;
    if (read.isFound())
        key = utf8Text(read.bytes());
    // No item, bytes that are not UTF-8 and an empty text all end as the same missing key.
    if (!key || key->isEmpty())
        throw GroqError::missingAPIKey();
    return *key;
}

QString GroqService::mediaType(const QString& fileName)
{
    // Only the part after the last dot counts: "take.1.MP3" gives "mp3" and so audio/mpeg, and a
    // name without a dot falls through to application/octet-stream.
    const QString extension = QFileInfo(fileName).suffix().toLower();
    if (extension == u"m4a" || extension == u"mp4")
        return QStringLiteral("audio/mp4");
    if (extension == u"mp3")
        return QStringLiteral("audio/mpeg");
    if (extension == u"wav")
        return QStringLiteral("audio/wav");
    if (extension == u"flac")
        return QStringLiteral("audio/flac");
    if (extension == u"ogg")
        return QStringLiteral("audio/ogg");
    if (extension == u"webm")
        return QStringLiteral("audio/webm");
    return QStringLiteral("application/octet-stream");
}

QByteArray GroqService::multipartBody(const QString& boundary, const std::optional<QString>& language,
                                      bool wordTimestamps, const QString& fileName, const QByteArray& fileBytes)
{
    // With the boundary "B" each part opens with "--B" and the form closes with "--B--". The
    // boundary must be the one named in the Content-Type header, or the receiver cannot tell the
    // parts apart.
    const QByteArray separator = "--" + boundary.toUtf8() + "\r\n";
    QByteArray body;
    auto field = [&](const QString& name, const QString& value) {
        body += separator;
        body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"\r\n\r\n";
        body += value.toUtf8() + "\r\n";
    };
    field(QStringLiteral("model"), model);
    field(QStringLiteral("response_format"), QStringLiteral("verbose_json"));
    if (wordTimestamps) {
        // A list is sent as one part per value under the same name.
        field(QStringLiteral("timestamp_granularities[]"), QStringLiteral("word"));
        field(QStringLiteral("timestamp_granularities[]"), QStringLiteral("segment"));
    }
    if (language && !language->isEmpty() && *language != u"auto")
        field(QStringLiteral("language"), *language);
    // Sized before the audio is appended so that a large file is not copied again as the body
    // grows; 256 is room for the part's headers and the closing boundary, and a long file name
    // costs at most another allocation.
    body.reserve(body.size() + fileBytes.size() + 256);
    body += separator;
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName.toUtf8() + "\"\r\n";
    body += "Content-Type: " + mediaType(fileName).toUtf8() + "\r\n\r\n";
    body += fileBytes;
    body += "\r\n--" + boundary.toUtf8() + "--\r\n";
    return body;
}

APIRequest GroqService::transcriptionRequest(const QString& filePath, const std::optional<QString>& language,
                                             bool wordTimestamps)
{
    // Read first, so a missing key fails before the file is opened.
    const QString key = readKey();
    const QString boundary = QStringLiteral("Boundary-") + UUIDString::newString();
    APIRequest prepared = requestTo(endpoint(), key, transcriptionTimeout.load(), maxAnswerBytes.load());
    prepared.method = "POST";
    prepared.request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(file.errorString(), filePath);
    const QByteArray bytes = file.readAll();
    // readAll() cannot report a failure itself: without this check a read that broke off would
    // upload a cut recording.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(file.errorString(), filePath);
    prepared.body = multipartBody(boundary, language, wordTimestamps, QFileInfo(filePath).fileName(), bytes);
    return prepared;
}

APIRequest GroqService::connectionTestRequest()
{
    return requestTo(modelsEndpoint(), readKey(), connectionTestTimeout.load(), maxAnswerBytes.load());
}

QFuture<GroqTranscriptionResult> GroqService::transcribe(const QString& filePath,
                                                          const std::optional<QString>& language,
                                                          bool wordTimestamps)
{
    // The arguments are captured by value since preparation runs on another thread and may outlast
    // this call. `this` is a plain pointer, so an instance other than shared() must live until its
    // request is prepared. Host, key and file are read at that point, not at the call.
    return exchange<GroqTranscriptionResult>(
        [this, filePath, language, wordTimestamps] { return transcriptionRequest(filePath, language, wordTimestamps); },
        [](const APIReply& reply) { return GroqTranscriptionResult::decode(successBody(reply)); });
}

QFuture<void> GroqService::testConnection()
{
    // Any 2xx counts as success: the list of models is not looked at.
    return exchange<void>([this] { return connectionTestRequest(); },
                          [](const APIReply& reply) { successBody(reply); });
}
