#include "PairingService.h"

#include "E2EEManager.h"
#include "PairingError.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/NetworkError.h"
#include "Platform/SecureBytes.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPromise>
#include <QStringDecoder>
#include <QStringEncoder>

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace {

const QString kPairingInitPath = QStringLiteral("/auth/pairing/init/");
// Left as they are in a query value besides the unreserved characters; "&",
// "#", "%" and the rest are escaped, so the token reads back unchanged.
const QByteArray kQueryValueCharacters = QByteArrayLiteral("!$'()*+,;=:@/?");
const QString kSessionExpired = QStringLiteral("Session expired — please sign in again in Cloud Sync");

// A JSON string as Qt's compact writer puts it: quote, backslash and
// control characters escaped, everything else as raw UTF-8.
void appendJSONString(QByteArray& json, QByteArrayView utf8)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    json += '"';
    for (const char c : utf8) {
        switch (c) {
        case '"': json += "\\\""; break;
        case '\\': json += "\\\\"; break;
        case '\b': json += "\\b"; break;
        case '\f': json += "\\f"; break;
        case '\n': json += "\\n"; break;
        case '\r': json += "\\r"; break;
        case '\t': json += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                json += "\\u00";
                json += hexDigits[(c >> 4) & 0xf];
                json += hexDigits[c & 0xf];
            } else {
                json += c;
            }
        }
    }
    json += '"';
}

// The pairing payload as compact JSON. It is written by hand into storage
// reserved up front: a JSON object of Qt's would keep copies of the tokens
// and the key that nobody can wipe, and so would a buffer that grows.
SecureBytes pairingPayload(const QString& server, const QString& accessToken, const QString& refreshToken,
                           const SecureBytes& contentKey, qint64 keyVersion)
{
    QString keyText = Base64::encode(contentKey.view());
    QByteArray values[] = {server.toUtf8(), accessToken.toUtf8(), refreshToken.toUtf8(), keyText.toLatin1()};
    SecureBytes::wipe(keyText);
    // Every byte of a value takes at most six in JSON ("\u001f").
    qsizetype capacity = 128;
    for (const QByteArray& value : values)
        capacity += 6 * value.size();
    QByteArray json;
    json.reserve(capacity);
    json += "{\"v\":1,\"server\":";
    appendJSONString(json, values[0]);
    json += ",\"access\":";
    appendJSONString(json, values[1]);
    json += ",\"refresh\":";
    appendJSONString(json, values[2]);
    json += ",\"e2ee_key\":";
    appendJSONString(json, values[3]);
    json += ",\"key_version\":";
    json += QByteArray::number(keyVersion);
    json += '}';
    for (QByteArray& value : values)
        SecureBytes::wipe(value);
    return SecureBytes::takeAndWipe(json);
}

// Errors Qt derives from the HTTP status of a reply that did arrive; any
// other error is a failed transfer.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError
           || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
           || error == QNetworkReply::ProtocolInvalidOperationError
           || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// The pairing token of a finished deposit, or the error it stands for.
QString pairingToken(QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || !isStatusError(reply.error())) {
        if (reply.error() != QNetworkReply::NoError)
            throw NetworkError(reply.error(), reply.errorString());
        throw PairingError::serverFailed(QStringLiteral("Network error"));
    }
    const int code = status.toInt();
    const QByteArray body = reply.readAll();
    if (code == 401)
        throw PairingError::unauthorized();
    if (code < 400) {
        const QJsonValue token = QJsonDocument::fromJson(body).object().value(QStringLiteral("token"));
        if (token.isString())
            return token.toString();
        throw PairingError::serverFailed(QStringLiteral("Invalid server response"));
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        throw PairingError::serverFailed(QStringLiteral("HTTP %1").arg(code));
    throw PairingError::serverFailed(text);
}

bool isUnauthorized(const QFuture<QString>& finished)
{
    try {
        finished.result();
    } catch (const PairingError& error) {
        return error.kind() == PairingError::Kind::unauthorized;
    } catch (...) {
    }
    return false;
}

template <typename T>
QFuture<T> failed(const QException& error)
{
    return QtFuture::makeExceptionalFuture<T>(error);
}

// Hands what `source` ends with, value or error, to `promise`.
template <typename T>
void forward(QFuture<T> source, std::shared_ptr<QPromise<T>> promise)
{
    source.then([promise](QFuture<T> finished) {
        try {
            promise->addResult(finished.result());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
}

} // namespace

PairingService& PairingService::shared()
{
    static auto* instance = new PairingService(APIClient::shared());
    return *instance;
}

PairingService::PairingService(APIClient& apiClient) : m_apiClient(apiClient) {}

QFuture<PairingService::Link> PairingService::createPairingLink()
{
    const std::optional<QString> accessToken = AuthManager::shared().accessToken();
    const std::optional<QString> refreshToken = AuthManager::shared().refreshToken();
    if (!accessToken || !refreshToken)
        return failed<Link>(PairingError::notLoggedIn());
    E2EEManager& e2ee = E2EEManager::shared();
    const std::optional<SecureBytes> contentKey = e2ee.loadContentKey();
    if (!contentKey)
        return failed<Link>(PairingError::noE2EEKey());

    SecureBytes payload = pairingPayload(SyncConfiguration::serverURL(), *accessToken, *refreshToken, *contentKey,
                                         std::max<qint64>(1, e2ee.keyVersion()));
    std::optional<SecureBytes> key = Crypto::randomSecret(Crypto::kAesKeySize);
    if (!key)
        return failed<Link>(PairingError::encryptFailed());
    const std::optional<QByteArray> box = Crypto::aesGcmSeal(key->view(), payload.view());
    payload.reset();
    if (!box)
        return failed<Link>(PairingError::encryptFailed());

    // The one-time key waits for the token in a wiping buffer, freed with
    // the continuation whichever way the deposit ends.
    auto oneTimeKey = std::make_shared<SecureBytes>(std::move(*key));
    return requestPairingToken(Base64::encode(*box)).then([oneTimeKey](const QString& token) {
        QString keyText = Base64::encode(oneTimeKey->view(), Base64::Encoding::urlUnpadded);
        oneTimeKey->reset();
        QString text = QStringLiteral("korvinta://pair?t=")
                       + QString::fromLatin1(QUrl::toPercentEncoding(token, kQueryValueCharacters))
                       + QStringLiteral("&k=") + keyText;
        const QUrl url(text, QUrl::StrictMode);
        SecureBytes::wipe(text);
        SecureBytes::wipe(keyText);
        if (!url.isValid())
            throw PairingError::encryptFailed();
        return Link{url, linkLifetimeSeconds};
    });
}

QFuture<QString> PairingService::requestPairingToken(const QString& ciphertext)
{
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    postPairingInit(ciphertext).then([this, ciphertext, promise](QFuture<QString> first) {
        if (!isUnauthorized(first)) {
            forward(first, promise);
            return;
        }
        m_apiClient.attemptTokenRefresh().then([this, ciphertext, promise](QFuture<bool> refresh) {
            bool refreshed = false;
            try {
                refreshed = refresh.result();
            } catch (...) {
                // A refresh that failed outright ends the session like a refused one.
            }
            if (!refreshed) {
                promise->setException(PairingError::serverFailed(kSessionExpired));
                promise->finish();
                return;
            }
            forward(postPairingInit(ciphertext), promise);
        });
    });
    return promise->future();
}

QFuture<QString> PairingService::postPairingInit(const QString& ciphertext)
{
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("ciphertext"), ciphertext}}).toJson(QJsonDocument::Compact);
    const std::optional<QUrl> base = SyncConfiguration::apiBaseURL();
    if (!base)
        return failed<QString>(PairingError::serverFailed(QStringLiteral("Invalid server URL")));
    const QUrl url(base->toString(QUrl::FullyEncoded) + kPairingInitPath, QUrl::StrictMode);
    if (!url.isValid())
        return failed<QString>(PairingError::serverFailed(QStringLiteral("Invalid server URL")));

    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutIntervalMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Read now, so a retry after a refresh carries the new token.
    if (const std::optional<QString> accessToken = AuthManager::shared().accessToken())
        request.setRawHeader(QByteArrayLiteral("Authorization"), "Token " + accessToken->toUtf8());

    // A manager of its own in the calling thread, gone with the reply: the
    // deposit shares nothing with the API client's connections.
    auto* network = new QNetworkAccessManager;
    QNetworkReply* reply = network->post(request, body);
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    QObject::connect(reply, &QNetworkReply::finished, network, [network, reply, promise] {
        try {
            promise->addResult(pairingToken(*reply));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
        network->deleteLater();
    });
    return promise->future();
}

std::optional<QImage> PairingService::qrCodeImage(const QString& text, int width)
{
    if (width <= 0)
        return std::nullopt;
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return std::nullopt;
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return std::nullopt;

    // The code at one pixel per module, quiet zone included.
    const int span = code->width + 2 * quietZoneModules;
    QImage modules(span, span, QImage::Format_RGB32);
    modules.fill(Qt::white);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                modules.setPixel(quietZoneModules + x, quietZoneModules + y, qRgb(0, 0, 0));

    // Whole pixels per module keep the edges sharp; the rest of the width
    // is light margin. Only a width below one pixel per module is scaled,
    // and then without smoothing.
    const int modulePixels = width / span;
    if (modulePixels == 0)
        return modules.scaled(width, width, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QImage image(width, width, QImage::Format_RGB32);
    image.fill(Qt::white);
    const int offset = (width - span * modulePixels) / 2;
    QPainter painter(&image);
    painter.drawImage(QPoint(offset, offset),
                      modules.scaled(span * modulePixels, span * modulePixels, Qt::IgnoreAspectRatio,
                                     Qt::FastTransformation));
    painter.end();
    return image;
}
