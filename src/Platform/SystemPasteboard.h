#pragma once

#include "Pasteboard.h"

#include <QObject>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <atomic>

class QClipboard;

// The system clipboard (the X11 CLIPBOARD selection) seen through QClipboard.
// X11 has no change counter, so we keep our own: it rises once for every new
// owner Qt reports and once for each of our own clears and writes. Qt may
// report our own write again later; that report is not counted while the
// clipboard still holds what we wrote, so reading the count right after a
// write is enough to keep the poll from taking the write in as a copy.
//
// Use it on the main thread only (QClipboard's rule). Contents are read only
// when asked; Qt's X11 clipboard bounds every transfer with a time-out and an
// owner that has gone answers at once with nothing.
class SystemPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    // Watches the application's clipboard; without a GUI application object
    // the pasteboard stays empty and refuses writes.
    explicit SystemPasteboard(QObject* parent = nullptr);
    ~SystemPasteboard() override;

    qint64 changeCount() const override;

    std::optional<QString> string() const override;
    QImage image() const override;
    std::optional<QString> urlString() const override;
    std::optional<QByteArray> rtfData() const override;

    void clearContents() override;
    bool writeString(const QString& text) override;
    bool writeImage(const QImage& image) override;

    // Mime types of rich text, in the order they are tried.
    static const QStringList& rtfMimeTypes();

private:
    void clipboardChanged(int mode);
    const QMimeData* currentData() const;
    bool ownsOurContent() const;
    bool place(QMimeData* data);

    QPointer<QClipboard> m_clipboard;
    std::atomic<qint64> m_changeCount{0};
    // What we last placed (owned by QClipboard once placed) and whether our
    // last own action left the clipboard empty; both tell Qt's late reports
    // of our own changes from real new owners.
    QPointer<QMimeData> m_placed;
    bool m_clearedByUs = false;
    bool m_changing = false;
};
