#pragma once

#include <QObject>
#include <QString>

// Changes of the user's login session that the application reacts to: the
// session became the active one again (a switch back from another user),
// the screen was unlocked, the machine is about to sleep, and it woke. On
// the main thread. Fed by logind over the system bus where there is one;
// without it nothing is ever emitted. Tests emit the signals on the shared
// instance themselves.
class SystemEvents : public QObject {
    Q_OBJECT
public:
    static SystemEvents& shared();

    // Whether logind is being listened to (false offscreen, in containers).
    bool isListening() const { return m_listening; }
    // Whether logind's sleep and wake announcements are heard. Only then may
    // a sleep delay lock be taken for willSleep: a lock nobody releases
    // holds every suspend back for logind's whole delay limit.
    bool hearsSleep() const { return m_hearsSleep; }

signals:
    void sessionDidBecomeActive();
    void screenDidUnlock();
    // The machine is going to sleep (logind's PrepareForSleep(true)). logind
    // waits only for holders of a sleep delay lock (PowerAssertion), so an
    // observer with something to say before sleep holds one.
    void willSleep();
    // The machine woke from sleep (PrepareForSleep(false)); the screens wake
    // with it, so this is also the system's did-wake.
    void screensDidWake();

private slots:
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                  const QStringList& invalidated);
    void sessionUnlocked();
    void preparingForSleep(bool start);

private:
    SystemEvents();
    void listenToLogind();
    void readActiveProperty();

    QString m_sessionPath;
    bool m_listening = false;
    bool m_hearsSleep = false;
};
