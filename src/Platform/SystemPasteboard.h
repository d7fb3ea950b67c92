#pragma once

#include "Pasteboard.h"
#include "X11SelectionReader.h"

#include <QObject>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <memory>

class QClipboard;
class SerialQueue;

// The system clipboard (the X11 CLIPBOARD selection) seen through QClipboard.
// X11 has no change counter, so we keep our own: it rises once for every new
// owner Qt reports and once for each of our own clears and writes. Qt may
// report our own write again later; that report is not counted while the
// clipboard still holds what we wrote, so reading the count right after a
// write is enough to keep the poll from taking the write in as a copy.
//
// Use it on the main thread only (QClipboard's rule). Under X11 another
// program's content is never read on this thread: Qt's own read would block
// it for up to 5 s per form when the owner does not answer (a stopped
// process). Instead, each new owner is read by an X11SelectionReader on its
// own thread and X connection, and the count rises only once that snapshot
// is in; the reads return the snapshot, as long as its owner still holds the
// selection. An owner that stays silent is logged and its change skipped.
// Our own content is read from Qt, which answers it in-process.
class SystemPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    // Watches the application's clipboard; without a GUI application object
    // the pasteboard stays empty and refuses writes.
    explicit SystemPasteboard(QObject* parent = nullptr);
    ~SystemPasteboard() override;

    qint64 changeCount() const override;
    // Every rise of the count is made on the main thread by this class, so
    // every one can be told.
    bool observeChanges(QObject* context, std::function<void()> observer) override;

    bool isMarkedSecret() const override;
    std::optional<QString> string() const override;
    QImage image() const override;
    std::optional<QString> urlString() const override;
    std::optional<QByteArray> rtfData() const override;

    void clearContents() override;
    bool writeString(const QString& text) override;
    bool writeImage(const QImage& image) override;
    // The file is read on a worker of its own, started at once; a program
    // that asks for the picture before the read is done waits for that
    // read alone. The decode runs on the global pool, never on that
    // worker, so no later offer's read waits behind it; Qt makes the other
    // forms of the decoded picture when a program asks for one.
    bool writeImageFile(const QString& path, const QString& mimeType, ImageDecode decode) override;

    // Mime types of rich text, in the order they are tried.
    static const QStringList& rtfMimeTypes();

    // The window owning the X11 CLIPBOARD selection now (0: nobody, or no
    // X11). The X server answers this itself, whatever state the owner is in.
    static quint32 clipboardOwner();

    // How long another program's clipboard owner may stay silent before its
    // change is skipped (X11SelectionReader::defaultTimeoutMs); tests
    // shorten it.
    void setReadTimeoutMs(int milliseconds);

signals:
    void changeCountRaised();

private:
    void raiseChangeCount();
    void clipboardChanged(int mode);
    void snapshotReady(quint64 generation, std::optional<SelectionContents> contents);
    const QMimeData* currentData() const;
    // Qt's data when it can answer without another program: our own
    // content, or any content on platforms where the clipboard is
    // in-process; else nullptr (read the snapshot).
    const QMimeData* localData() const;
    SelectionContents snapshot() const;
    bool ownsOurContent() const;
    bool place(QMimeData* data);
    void forgetOtherOwner();

    QPointer<QClipboard> m_clipboard;
    std::atomic<qint64> m_changeCount{0};
    // What we last placed (owned by QClipboard once placed) and whether our
    // last own action left the clipboard empty; both tell Qt's late reports
    // of our own changes from real new owners.
    QPointer<QMimeData> m_placed;
    bool m_clearedByUs = false;
    bool m_changing = false;

    // Under X11 only: the reader of other programs' content, the newest
    // request made of it (older answers are stale), the request made at
    // start (its answer is what was there before us and raises nothing),
    // and the newest answer taken in.
    std::unique_ptr<X11SelectionReader> m_reader;
    quint64 m_generation = 0;
    quint64 m_initialGeneration = 0;
    SelectionContents m_snapshot;

    // Reads the files of offered pictures, in the order offered; it does
    // nothing else, so no read waits behind other work.
    std::unique_ptr<SerialQueue> m_fileReads;
};
