/*
 * Drives the relay handshake from the moment the socket opens until this device has joined its
 * topic and announced itself. Connecting arms a short fallback timer; a usable identity challenge
 * replaces it with a longer one while the proof is signed off the main thread. The relay's
 * verification, a key or signing failure, or the timer then leads to the same join, which
 * m_identityConfirmed limits to once per connection. The join hooks up the bus, sends the device
 * hello and fetches pending RPCs. A disconnect clears the flag and the timer, so the next
 * connection starts the handshake afresh.
 */
#include "SyncService.h"

#include "Keys/DeviceIdentity.h"
#include "Keys/DeviceWrapKey.h"
#include "Keys/KeyLoadError.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/Dispatch.h"
#include "Platform/FieldEncoding.h"
#include "Service/AuthManager.h"
#include "Service/BusClient.h"
#include "Service/ServiceConstants.h"
#include "Service/StayReachable.h"
#include "Service/SyncConfiguration.h"
#include "Service/WebSocketClient.h"
#include "SyncApplication.h"
#include "SyncQueue.h"

#include <QFile>
#include <QJsonArray>
#include <QPointer>
#include <QSysInfo>

namespace {

// Announced first in every hello. The list also filters plug-in ids, so a plug-in sharing one of
// these names is not announced twice.
const QStringList builtInCapabilities{QStringLiteral("clipboard"), QStringLiteral("images"), QStringLiteral("voice"),
                                      QStringLiteral("notes"), QStringLiteral("settings")};

// One value of a shell-style KEY=VALUE line: quotes taken off, backslash
// escapes inside double quotes (and bare ones) resolved.
QString shellValue(QStringView raw)
{
    raw = raw.trimmed();
    // Single quotes are literal, as in a shell: backslashes inside stay as they are. The size
    // check keeps a lone quote character from counting as both the opening and the closing one.
    if (raw.size() >= 2 && raw.front() == u'\'' && raw.back() == u'\'')
        return raw.mid(1, raw.size() - 2).toString();
    if (raw.size() >= 2 && raw.front() == u'"' && raw.back() == u'"')
        raw = raw.mid(1, raw.size() - 2);
    QString value;
    for (qsizetype at = 0; at < raw.size(); ++at) {
        // The backslash is dropped and the next character taken as is, so "Lab \"A\"" gives Lab
        // "A". A backslash at the very end has nothing to escape and is kept.
        if (raw[at] == u'\\' && at + 1 < raw.size())
            ++at;
        value += raw[at];
    }
    return value;
}

// PRETTY_HOSTNAME of a machine-info file (where hostnamectl keeps the
// pretty name); empty when the file or the key is missing.
QString prettyHostName(const QString& machineInfoPath)
{
    QFile file(machineInfoPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString pretty;
    // There is no early exit on a match, so with repeated keys the last one wins, as it would if a
    // shell read the file.
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        const QStringView trimmed = QStringView(line).trimmed();
        static const QString key = QStringLiteral("PRETTY_HOSTNAME=");
        if (trimmed.startsWith(key))
            pretty = shellValue(trimmed.mid(key.size()));
    }
    // Trimmed again because quotes can protect blanks: a value of only spaces must come out empty
    // for deviceName to move on to the host name.
    return pretty.trimmed();
}

// As the capabilities are written in the announcement's log line:
// ["clipboard", "images"].
QString bracketedList(const QJsonArray& items)
{
    QStringList quoted;
    for (const QJsonValue& item : items)
        quoted << u'"' + item.toString() + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

} // namespace

void SyncService::webSocketDidConnect()
{
    LOG("[Sync] WebSocket connected");
    StayReachable::shared().setConnected(true);
    StayReachable::shared().reevaluate();
    scheduleConnectedPollTimer();
    performIncrementalSync();
    // Has to be tested before publishState below replaces the offline state.
    if (m_state.kind == State::Kind::offline)
        LOG("[Sync] Server online — resuming sync");
    // A working connection ends the backoff: the failure count and the poll delay both return to
    // their starting values.
    m_consecutiveFailures = 0;
    m_pollDelay = initialPollDelay;
    publishState(State{State::Kind::connected, {}});
    SyncQueue::shared().resume();
    // A relay that proves identities challenges right after the user-topic
    // join; an older one never does and is joined unproven.
    armIdentityFallback(identityChallengeWaitIntervalMs,
                        QStringLiteral("[Identity] no challenge in 5s - joining unproven (older relay)"));
}

void SyncService::webSocketDidDisconnect(const QString&)
{
    StayReachable::shared().setConnected(false);
    StayReachable::shared().reevaluate();
    // Without this reset finishSocketJoin would return at once on the next connection, and the
    // device topic would not be joined again.
    m_identityConfirmed = false;
    // A timer left running would try to join over the connection that has just gone.
    cancelIdentityFallback();
    BusClient::shared().setJoined(false);
    // The offline state is left as it is: nothing is logged and no poll is armed from here.
    if (m_state.kind == State::Kind::offline)
        return;
    if (m_state.kind == State::Kind::connected)
        LOG("[Sync] WebSocket disconnected");
    // The repeating poll of the lost connection keeps pulling, unchanged.
    if (!isPollTimerArmed()) {
        m_pollDelay = initialPollDelay;
        schedulePollTimer();
    }
}

void SyncService::webSocketDidReceiveIdentityChallenge(const QString& nonceB64)
{
    // A nonce that does not decode or has the wrong length is ignored. The timer armed on connect
    // keeps running, so the socket still joins, only unproven; the same holds for the missing user
    // id below.
    const std::optional<QByteArray> nonce = Base64::decode(QStringView(nonceB64));
    if (!nonce || nonce->size() != identityNonceSize)
        return;
    const std::optional<QString> token = AuthManager::shared().accessToken();
    const std::optional<qint64> userId = token ? AuthManager::userID(*token) : std::nullopt;
    if (!userId)
        return;
    // Read once, before leaving the main thread, so that the id that is signed and the id that is
    // sent are the same.
    const QString deviceId = SyncConfiguration::deviceID();
    armIdentityFallback(identityProofWaitIntervalMs,
                        QStringLiteral("[Identity] challenge unanswered for 120s - joining unproven"));

    // Reading the keychain and signing may block; only the result comes back.
    QPointer<SyncService> self(this);
    Dispatch::globalAsync([self, deviceId, nonce = *nonce, userId = *userId] {
        // Runs a step on the main thread, and only if the engine still exists by then. The worker
        // itself never touches the engine.
        const auto onMain = [self](std::function<void(SyncService&)> step) {
            Dispatch::mainAsync([self, step = std::move(step)] {
                if (self)
                    step(*self);
            });
        };
        const auto joinUnproven = [](SyncService& service) { service.finishSocketJoin(); };
        QByteArray ed25519PublicKey;
        QByteArray x25519PublicKey;
        try {
            ed25519PublicKey = DeviceIdentity::shared().signingKey().publicKey();
            x25519PublicKey = DeviceIdentity::shared().agreementKey().publicKey();
        } catch (const KeyLoadError&) {
        } catch (const CryptoError&) {
        }
        // Either load may have thrown and left its array empty. The proof covers both keys, so one
        // alone is of no use.
        if (ed25519PublicKey.isEmpty() || x25519PublicKey.isEmpty()) {
            LOG("[Identity] keys unreadable - joining unproven");
            onMain(joinUnproven);
            return;
        }
        std::optional<QByteArray> signature;
        try {
            // The key is asked for again here and may fail even though its public half was just
            // read, hence the second set of handlers. A throw leaves the signature unset.
            signature = DeviceIdentity::shared().signingKey().sign(
                identityProofMessage(userId, deviceId, nonce, ed25519PublicKey, x25519PublicKey));
        } catch (const KeyLoadError&) {
        } catch (const CryptoError&) {
        }
        if (!signature) {
            onMain(joinUnproven);
            return;
        }
        // Carries the same device id and public keys that went into the signed message; sending
        // other values would not match the signature.
        const QJsonObject prove{{QStringLiteral("type"), QStringLiteral("identity_prove")},
                                {QStringLiteral("device_id"), deviceId},
                                {QStringLiteral("ed25519_pk"), Base64::encode(ed25519PublicKey)},
                                {QStringLiteral("x25519_pk"), Base64::encode(x25519PublicKey)},
                                {QStringLiteral("sig"), Base64::encode(*signature)},
                                {QStringLiteral("proto"), identityProtocolVersion}};
        // The join follows the relay's verification, or the fallback.
        onMain([prove](SyncService& service) { service.webSocket().send(prove); });
    });
}

void SyncService::webSocketDidVerifyIdentity(const QString& deviceId)
{
    LOG("[Identity] socket verified as " + deviceId);
    finishSocketJoin();
}

void SyncService::webSocketDidReceiveMailboxNew()
{
    performIncrementalSync();
}

// Reached after a verification as well as without one, so m_identityConfirmed really means "join
// done", not "identity proven".
void SyncService::finishSocketJoin()
{
    // A second arrival is normal, for example a verification that comes in after the 120s fallback
    // has already joined.
    if (m_identityConfirmed)
        return;
    m_identityConfirmed = true;
    cancelIdentityFallback();
    m_webSocket->phoenixJoinDeviceTopic();
    BusClient& bus = BusClient::shared();
    // The bus gets a plain pointer; the socket stays owned by this engine.
    bus.setWebSocket(m_webSocket.get());
    bus.setJoined(true);
    // Runs again after every reconnect, but the handler is registered just once; the disconnect
    // handler leaves this flag set.
    if (!m_busSubscribed) {
        m_busSubscribed = true;
        QPointer<SyncService> self(this);
        bus.subscribe(QStringLiteral("clipboard"), QStringLiteral("items"), [self](const QJsonObject& message) {
            if (self)
                self->handleClipboardBusMessage(message);
        });
    }
    sendDeviceHello();
    fetchPendingRPCs();
}

void SyncService::sendDeviceHello()
{
    // The plug-in list is read here, on the main thread, where the plug-in
    // manager keeps it; the keys and the host name are read off it.
    const QStringList pluginIds = application().installedPluginIds();
    QPointer<SyncService> self(this);
    Dispatch::globalAsync([self, pluginIds] {
        QJsonObject hello = deviceHelloMessage(pluginIds);
        const QString fingerprint = DeviceIdentity::shared().fingerprint().value_or(QStringLiteral("unavailable"));
        // Back to the main thread for the send, since the socket belongs to the engine, which may
        // be gone by now.
        Dispatch::mainAsync([self, hello = std::move(hello), fingerprint] {
            if (!self)
                return;
            self->webSocket().send(hello);
            LOG("SyncService: sent device_hello (capabilities: "
                + bracketedList(hello.value(QStringLiteral("capabilities")).toArray()) + ", identity " + fingerprint
                + ")");
        });
    });
}

QJsonObject SyncService::deviceHelloMessage(const QStringList& installedPluginIds)
{
    QJsonArray capabilities;
    for (const QString& capability : builtInCapabilities)
        capabilities.append(capability);
    // With plug-ins "notes" and "calc" installed, the list is the five built-in names followed by
    // "calc".
    for (const QString& pluginId : installedPluginIds)
        if (!builtInCapabilities.contains(pluginId))
            capabilities.append(pluginId);
    QJsonObject hello{{QStringLiteral("type"), QStringLiteral("device_hello")},
                      {QStringLiteral("device_id"), SyncConfiguration::deviceID()},
                      {QStringLiteral("device_name"), deviceName()},
                      {QStringLiteral("platform"), QStringLiteral("macos")},
                      {QStringLiteral("capabilities"), capabilities}};
    try {
        hello.insert(QStringLiteral("public_key"), Base64::encode(DeviceWrapKey::shared().privateKey().publicKey()));
    } catch (const KeyLoadError&) {
        // Announced without it; the other keys still go out.
    } catch (const CryptoError&) {
    }
    // Inserted last, so an entry of the identity document replaces a field of the same name set
    // above.
    const QVariantMap document = DeviceIdentity::shared().identityDocument();
    for (auto entry = document.begin(); entry != document.end(); ++entry)
        hello.insert(entry.key(), QJsonValue::fromVariant(entry.value()));
    return hello;
}

// Builds the exact bytes that get signed. Order, labels and prefixes are all part of them, so any
// change here makes a different signature.
QByteArray SyncService::identityProofMessage(qint64 userId, const QString& deviceId, const QByteArray& nonce,
                                             const QByteArray& ed25519PublicKey, const QByteArray& x25519PublicKey)
{
    const QByteArray device = deviceId.toUtf8();
    const QByteArray transcript = nonce + FieldEncoding::lengthPrefixed(device) + ed25519PublicKey + x25519PublicKey;
    // The length prefixes keep neighbouring fields apart: without them user 12 with device "3a"
    // and user 1 with device "23a" would both read "123a". The nonce and keys inside the
    // transcript carry none; the challenge handler has already checked the nonce's length.
    return ServiceConstants::signatureContextLabel + ServiceConstants::identityProofPurpose
           + FieldEncoding::lengthPrefixed(QByteArray::number(userId)) + FieldEncoding::lengthPrefixed(device)
           + FieldEncoding::lengthPrefixed(transcript);
}

QString SyncService::deviceName()
{
    return deviceName(QString::fromLatin1(machineInfoPath), QSysInfo::machineHostName());
}

// Takes its sources as arguments and never returns an empty name: the pretty name comes first,
// then the trimmed host name, then "Computer". A host name of only blanks counts as missing.
QString SyncService::deviceName(const QString& machineInfo, const QString& hostName)
{
    if (QString pretty = prettyHostName(machineInfo); !pretty.isEmpty())
        return pretty;
    if (!hostName.trimmed().isEmpty())
        return hostName.trimmed();
    return QStringLiteral("Computer");
}

// Leaves the pointer empty, so calling it again, or with nothing armed, does nothing.
void SyncService::cancelIdentityFallback()
{
    if (!m_identityFallback)
        return;
    m_identityFallback->stop();
    // The fallback itself may be what is running now.
    m_identityFallback.release()->deleteLater();
}

void SyncService::armIdentityFallback(int intervalMs, const QString& logLine)
{
    // At most one fallback is pending: arming the 120s wait drops the 5s one, which would
    // otherwise join while the proof is still being made.
    cancelIdentityFallback();
    m_identityFallback = std::make_unique<QTimer>();
    m_identityFallback->setSingleShot(true);
    // Owned by the engine: it goes with it, so it never fires on a gone one.
    connect(m_identityFallback.get(), &QTimer::timeout, this, [this, logLine] {
        if (m_identityConfirmed)
            return;
        LOG(logLine);
        finishSocketJoin();
    });
    m_identityFallback->start(intervalMs);
}
