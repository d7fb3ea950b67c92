#pragma once

#include "Images/CaptureSession.h"
#include "Kit/AppHost.h"
#include "Platform/HotKeyCenter.h"
#include "Platform/KeyMonitorRegistry.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

class ScreenCaptureOverlayWindow;

// Runs one region screenshot from start to finish: the screen-recording
// check, the ghost hidden, the main window lowered, Escape watched, one
// still snapshot per screen and then one overlay per screen; on a selected
// region the new image goes into the history and onto the clipboard, and the
// main window shows it on the Screenshots tab, ready for annotation.
// Everything changed is put back when the capture ends. Main thread only.
class ScreenCaptureManager : public QObject {
    Q_OBJECT
public:
    static ScreenCaptureManager& shared();

    // Starts a capture, or ends the running one.
    virtual void startCapture();
    // Takes the snapshots and shows the overlays; the delayed step of the
    // capture of `generation`, which does nothing once that capture ended.
    virtual void showOverlays(quint64 generation);
    virtual void endCapture();
    virtual void restoreMainWindowLevel();

    void finishCapture(const QImage& image);
    void cancelCapture();
    // `itemId`: the history's item of the image, when known.
    void showCaptureInImagesTab(const QImage& image, const std::optional<QUuid>& itemId = std::nullopt);

    bool isCapturing() const { return session.isCapturing(); }

    // The alert that the screen could not be read, with "OK" alone: there is
    // no grant to ask for and no settings pane to open here.
    static void showScreenCaptureAlert(const QString& informativeText);

    QList<QPointer<ScreenCaptureOverlayWindow>> overlayWindows;
    CaptureSession session;
    std::optional<int> savedWindowLevel;
    // The main window was the active one when the capture began: it gets
    // the focus back from the overlay when the capture ends.
    bool mainWindowWasActive = false;
    // The grab of Escape that reaches us while another program has the
    // focus.
    HotKeyCenter::Ref escMonitor = 0;
    KeyMonitorRegistry::Token localEscMonitor = 0;
    std::optional<AppHost::ActivationPolicy> savedActivationPolicy;
    // The ghost's panel and palette hidden while the capture runs.
    QList<QPointer<QWidget>> hiddenGhostWindows;

    // Delays; tests shorten them.
    static constexpr int overlayDelayMs = 50;
    int overlayDelayIntervalMs = overlayDelayMs;
    static constexpr int tabSelectionDelayMs = 200;
    int tabSelectionIntervalMs = tabSelectionDelayMs;
    static constexpr int annotationDelayMs = 100;
    int annotationIntervalMs = annotationDelayMs;

protected:
    ScreenCaptureManager() = default;

private:
    void hideGhost();
    void showGhost();
    void hideOverlays();
    HotKeyCenter& escapeKeys();
    // The stored image item holding the same picture, if any.
    static std::optional<QUuid> storedImageItemId(const QImage& image);

    std::unique_ptr<HotKeyCenter> m_escapeKeys;
};
