// Prints this device's identity, its fingerprint and its agreement public
// key, as a fresh process finds it in the Secret Service named by
// DBUS_SESSION_BUS_ADDRESS (made and stored on the first run). Exits 1 when
// there is none.
#include "Keys/DeviceIdentity.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QVariantMap document = DeviceIdentity::shared().identityDocument();
    const std::optional<QString> fingerprint = DeviceIdentity::shared().fingerprint();
    if (!fingerprint || document.isEmpty())
        return 1;
    std::printf("%s %s\n", fingerprint->toUtf8().constData(),
                document.value(QStringLiteral("x25519_pk")).toString().toUtf8().constData());
    return 0;
}
