#pragma once

#include "Platform/PowerAssertion.h"
#include "Platform/PowerSource.h"

#include <QObject>
#include <QString>
#include <functional>

class PowerSourceWatch;

// Keeps the computer from idling into sleep while the user's phone can reach
// it: while the channel is connected, the machine runs on external power and
// the user allows it ("stayReachableForPhone", on unless set to false), an
// idle-sleep assertion is held. It also tells the relay when the machine is
// about to sleep ("sleeping") and when it woke ("awake"), holding sleep back
// through a sleep delay lock until the first notice is handed to the sender.
//
// The sync engine owns the link: at its start it installs the sender and
// calls start(); its channel callbacks call setConnected() and reevaluate().
// Main thread only.
class StayReachable : public QObject {
    Q_OBJECT
public:
    static inline const QString preferenceKey = QStringLiteral("stayReachableForPhone");
    static inline const QString assertionReason = QStringLiteral("Zephraxis stays reachable for the iPhone");
    static inline const QString sleepDelayReason = QStringLiteral("Zephraxis tells the relay it goes to sleep");
    static inline const QString sleepingStatus = QStringLiteral("sleeping");
    static inline const QString awakeStatus = QStringLiteral("awake");

    using StatusSender = std::function<void(const QString& status)>;

    static StayReachable& shared();

    // The process uses shared(); tests make their own over a folder standing
    // in for the kernel's power supply class.
    explicit StayReachable(const QString& powerSupplyRoot = PowerSource::systemRoot, QObject* parent = nullptr);
    ~StayReachable() override;

    // Sends a device status word to the relay; none installed drops them.
    // Sleep is let go as soon as the sender returns from "sleeping", so it
    // should have pushed the frame out by then (QWebSocket::flush()).
    void setSendStatus(StatusSender sender) { m_sendStatus = std::move(sender); }

    // Whether the channel socket is connected; takes effect at reevaluate().
    void setConnected(bool connected) { m_connected = connected; }
    bool isConnected() const { return m_connected; }

    // Starts watching power changes and sleep/wake (once; later calls do
    // nothing). Watching lasts for the life of this object.
    void start();
    bool isStarted() const { return m_started; }

    // Holds the assertion when connected, on external power and allowed;
    // releases it otherwise.
    void reevaluate();

    bool isHoldingAssertion() const { return m_assertion.isHeld(); }
    // Whether power changes are watched (false without UPower).
    bool isWatchingPower() const { return m_powerSource != nullptr; }

private:
    void acquire();
    void release();
    bool isOnExternalPower() const;
    bool isAllowedByPreference() const;
    void systemWillSleep();
    void systemDidWake();
    void holdSleepBack();
    void send(const QString& status);

    StatusSender m_sendStatus;
    PowerAssertion m_assertion;
    bool m_connected = false;
    PowerSourceWatch* m_powerSource = nullptr;
    bool m_started = false;
    // Held from the start and after each wake, so that the "sleeping" notice
    // leaves before the machine does.
    PowerAssertion m_sleepDelay;
    QString m_powerSupplyRoot;
};
