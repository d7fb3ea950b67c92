#pragma once

#include <QFuture>
#include <QImage>
#include <QString>
#include <QUrl>
#include <optional>

class APIClient;

// Hands a phone what it needs to join this account's sync in one scan. The
// server address, the session's tokens and the content key are sealed under
// a fresh one-time key; only the sealed bytes go to the service, which
// answers with a short pairing token. The link korvinta://pair?t=TOKEN&k=KEY
// carries both halves, so the service never sees the one-time key.
//
// The link, the one-time key and the payload are secrets: none of them is
// logged, and the working copies are wiped once used.
class PairingService {
public:
    struct Link {
        QUrl url;
        // Handed to the account page's script together with the link.
        int lifetimeSeconds = 0;
    };

    static constexpr int linkLifetimeSeconds = 120;
    static constexpr int requestTimeoutMs = 60'000;
    // Light modules around the code, as the QR standard asks for.
    static constexpr int quietZoneModules = 4;

    static PairingService& shared();

    // `apiClient` refreshes the session's tokens after a 401.
    explicit PairingService(APIClient& apiClient);
    virtual ~PairingService() = default;

    // Seals the pairing payload, deposits it and returns the link. Runs on
    // the calling thread's event loop without blocking it, and the future
    // finishes there. Fails with PairingError, or with NetworkError when
    // the transfer itself failed.
    virtual QFuture<Link> createPairingLink();

    // `text` as a QR code (error correction level M) in a width × width
    // image, square modules of whole pixels, centred; none when the text has
    // no UTF-8 form, does not fit in a QR code, or `width` is not positive.
    static std::optional<QImage> qrCodeImage(const QString& text, int width);

    // Deposits `ciphertext` (the standard base64 of the sealed payload) and
    // returns the pairing token; after a 401 the tokens are refreshed once
    // and the deposit tried again.
    QFuture<QString> requestPairingToken(const QString& ciphertext);
    // One deposit, with the session's access token as it is now.
    QFuture<QString> postPairingInit(const QString& ciphertext);

    // Tests shorten it.
    int requestTimeoutIntervalMs = requestTimeoutMs;

private:
    APIClient& m_apiClient;
};
