/*
 * Asks the pairing service for a link, draws it as a QR code and answers the page once, with
 * either the code or an error text. The asynchronous step runs through PageReply, so its
 * continuation is skipped when the page has gone. A link whose code cannot be drawn counts as a
 * failure, because the page gets code and link together.
 */
#include "PairingOffer.h"

#include "CloudSyncErrorText.h"
#include "Keys/PairingError.h"
#include "Keys/PairingService.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/SecureBytes.h"

#include <QBuffer>

#include <memory>

PairingOffer::PairingOffer(PageReply reply, APIClient& api) : m_reply(std::move(reply)), m_api(&api) {}

std::optional<QString> PairingOffer::qrDataURL(const QString& link)
{
    const std::optional<QImage> image = PairingService::qrCodeImage(link, qrWidth);
    if (!image)
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    // An empty PNG is refused too, so the prefix is never returned without image data behind it.
    if (!buffer.open(QIODevice::WriteOnly) || !image->save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return dataURLPrefix + Base64::encode(png);
}

void PairingOffer::start() const
{
    // A service of its own for this pairing, alive until its link is in:
    // a deposit refused with 401 retries through it.
    auto service = std::make_shared<PairingService>(*m_api);
    // The continuation may run after this object is gone, so it works on a copy.
    const PairingOffer offer = *this;
    m_reply.whenFinished(service->createPairingLink(), [offer, service](QFuture<PairingService::Link> finished) {
        if (const std::optional<QString> failure = CloudSyncErrorText::of(finished)) {
            offer.fail(*failure);
            return;
        }
        const PairingService::Link made = finished.result();
        QString link = made.url.toString(QUrl::FullyEncoded);
        const std::optional<QString> qr = qrDataURL(link);
        if (!qr) {
            // This exit skips the wipe after the reply, so the link is wiped here.
            SecureBytes::wipe(link);
            offer.fail(PairingError::encryptFailed().localizedDescription());
            return;
        }
        offer.m_reply.now(QStringLiteral("pairDeviceResult"), {true, *qr, link, made.lifetimeSeconds, QJsonValue()});
        SecureBytes::wipe(link);
    });
}

void PairingOffer::fail(const QString& text) const
{
    LOG(QStringLiteral("[CloudSync] Pair device failed: ") + text);
    m_reply.now(QStringLiteral("pairDeviceResult"), {false, QJsonValue(), QJsonValue(), 0, text});
}
