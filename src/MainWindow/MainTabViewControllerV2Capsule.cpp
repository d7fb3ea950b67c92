// The sync capsule (the sync engine's state as a dot and a word) and the
// window pin.

#include "MainTabViewControllerV2.h"

#include "Kit/AppHost.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "MainWindow/StripButton.h"
#include "MainWindow/SyncCapsuleStatus.h"
#include "MainWindow/SyncCapsuleView.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"

#include <QLabel>

namespace {
// The switch has no default label, so a compiler can warn when a new Dot value lacks a case. The
// return after it covers a value outside the enumeration.
QColor dotColor(SyncCapsuleStatus::Dot dot)
{
    switch (dot) {
    case SyncCapsuleStatus::Dot::gray:
        return SystemColors::systemGray();
    case SyncCapsuleStatus::Dot::orange:
        return SystemColors::systemOrange();
    case SyncCapsuleStatus::Dot::green:
        return SystemColors::systemGreen();
    case SyncCapsuleStatus::Dot::red:
        return SystemColors::systemRed();
    }
    return SystemColors::systemGray();
}
} // namespace

void MainTabViewControllerV2::updateSyncStatusCapsule()
{
    const SyncService& service = SyncService::shared();
    // The dot and the word come from four inputs: the engine's state, its progress, whether a
    // server address is set, and whether an access token exists.
    const SyncCapsuleStatus status =
        SyncCapsuleStatus::from(service.state(), service.syncProgress(), !SyncConfiguration::serverURL().isEmpty(),
                                AuthManager::shared().accessToken().has_value());
    syncStatusCapsule->setDotColor(dotColor(status.dot));
    syncLabel->setText(status.text);
    // The word has no room for the reason; the pointer shows it (why the
    // changes of this computer wait, for one).
    const SyncService::State state = service.state();
    // Any state but an error sets an empty tool tip, which clears the reason left by an earlier
    // error.
    syncStatusCapsule->setToolTip(state.kind == SyncService::State::Kind::error ? state.message : QString());
}

// The update reads the service when the queued turn runs, not when the notification arrives, so a
// burst of changes ends with the latest state on show.
void MainTabViewControllerV2::syncStateDidChange()
{
    QPointer<MainTabViewControllerV2> self(this);
    Dispatch::mainAsync([self] {
        if (self)
            self->updateSyncStatusCapsule();
    });
}

void MainTabViewControllerV2::setPinLook(bool pinned)
{
    // pinButtonClicked toggles from this value, so it has to change together with the symbol.
    pinTag = pinned ? 1 : 0;
    pinButton->setSymbol(pinned ? QStringLiteral("lock.fill") : QStringLiteral("lock.open"),
                         pinned ? SystemColors::controlAccent() : SystemColors::secondaryLabel());
}

void MainTabViewControllerV2::pinButtonClicked()
{
    LOG("Lock button clicked");
    // Pinned (1) turns to unpinned and 0 to pinned; the new state is stored even when there is no
    // host to apply it.
    const bool pinned = pinTag != 1;
    setPinLook(pinned);
    UserDefaults::shared().set(QStringLiteral("WindowPinned"), pinned);
    if (AppHost* host = AppHost::current())
        host->updateWindowPinState(pinned);
    LOG(QStringLiteral("Window lock state changed to: ") + (pinned ? "locked" : "unlocked"));
}
