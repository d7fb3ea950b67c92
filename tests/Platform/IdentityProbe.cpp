// A fresh process over the Secret Service named by DBUS_SESSION_BUS_ADDRESS.
//
// Without arguments: prints this device's identity, its fingerprint and its
// agreement public key (made and stored on the first run). Exits 1 when
// there is none.
//
// "session-store <access> <refresh>": restores the account session from the
// keychain, which must find none (exit 2 otherwise), and stores the pair.
//
// "session-restore": restores the account session and prints the user id of
// its access token and the SHA-256 of each token, never a token itself.
// Exits 1 when no session was restored.
#include "Keys/DeviceIdentity.h"
#include "Keys/SessionKeychain.h"
#include "Service/AuthManager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <cstdio>

namespace {

QByteArray sha256(const QString& text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}

int printIdentity()
{
    const QVariantMap document = DeviceIdentity::shared().identityDocument();
    const std::optional<QString> fingerprint = DeviceIdentity::shared().fingerprint();
    if (!fingerprint || document.isEmpty())
        return 1;
    std::printf("%s %s\n", fingerprint->toUtf8().constData(),
                document.value(QStringLiteral("x25519_pk")).toString().toUtf8().constData());
    return 0;
}

int storeSession(const QString& access, const QString& refresh)
{
    SessionKeychain::install();
    if (AuthManager::shared().accessToken() || AuthManager::shared().refreshToken())
        return 2;
    AuthManager::shared().storeTokens(access, refresh);
    return 0;
}

int printRestoredSession()
{
    SessionKeychain::install();
    const std::optional<QString> access = AuthManager::shared().accessToken();
    const std::optional<QString> refresh = AuthManager::shared().refreshToken();
    if (!access || !refresh)
        return 1;
    const std::optional<qint64> userId = AuthManager::userID(*access);
    std::printf("%s %s %s\n", userId ? QByteArray::number(*userId).constData() : "none", sha256(*access).constData(),
                sha256(*refresh).constData());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty())
        return printIdentity();
    if (arguments.size() == 3 && arguments.at(0) == QLatin1String("session-store"))
        return storeSession(arguments.at(1), arguments.at(2));
    if (arguments == QStringList{QStringLiteral("session-restore")})
        return printRestoredSession();
    std::fprintf(stderr, "usage: %s [session-store <access> <refresh> | session-restore]\n", argv[0]);
    return 64;
}
