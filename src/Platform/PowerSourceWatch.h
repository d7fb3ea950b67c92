#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// Tells when the machine goes from mains to battery or back, as UPower
// announces it (its "OnBattery" property). The kernel's power supply files
// tell no one, so without UPower changes go unnoticed. On the thread that
// made it.
class PowerSourceWatch : public QObject {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.UPower");
    static inline const QString path = QStringLiteral("/org/freedesktop/UPower");

    explicit PowerSourceWatch(QObject* parent = nullptr);

    // Starts listening when UPower answers on the bus (a blocking call with a
    // short time-out, which also starts a UPower that runs on demand).
    // False, with the reason in `error`, when there is no bus or no UPower.
    bool start(QString* error, const QDBusConnection& bus = QDBusConnection::systemBus());

signals:
    void changed();

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& values, const QStringList& invalidated);
};
