#pragma once

#include "PageReply.h"

#include <QString>
#include <optional>

class APIClient;

// A phone-pairing offer for the account page, once the owner has
// confirmed: a new pairing link from the service, shown as a QR code.
// "pairDeviceResult" carries success, the code as a PNG data URL, the link,
// its lifetime in seconds (the page counts it down) and null; or false,
// null, null, 0 and the error text. The link opens this account's sync with
// its content key: it is never logged, and this side's copies are wiped
// once handed to the page.
class PairingOffer {
public:
    static constexpr int qrWidth = 320;
    static inline const QString dataURLPrefix = QStringLiteral("data:image/png;base64,");

    PairingOffer(PageReply reply, APIClient& api);

    // Main thread. Each call makes a new link.
    void start() const;

    // "data:image/png;base64,…" of the link's QR code, qrWidth square;
    // none when the code or its PNG cannot be made.
    static std::optional<QString> qrDataURL(const QString& link);

private:
    void fail(const QString& text) const;

    PageReply m_reply;
    APIClient* m_api;
};
