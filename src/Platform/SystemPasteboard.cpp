#include "SystemPasteboard.h"

#include "X11Connection.h"

#include "Dispatch.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <xcb/xcb.h>

namespace {

const QString plainTextType = QStringLiteral("text/plain");
const QString pngType = QStringLiteral("image/png");
const QString uriListType = QStringLiteral("text/uri-list");
// What QMimeData calls an in-process image object.
const QString qtImageType = QStringLiteral("application/x-qt-image");

// The bytes of an offered picture's file, once read.
class PendingBytes {
public:
    void set(QByteArray bytes)
    {
        {
            std::lock_guard guard(m_lock);
            m_bytes = std::move(bytes);
            m_done = true;
        }
        m_ready.notify_all();
    }

    QByteArray wait() const
    {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [this] { return m_done; });
        return m_bytes;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_ready;
    bool m_done = false;
    QByteArray m_bytes;
};

// An encoded picture offered as the bytes of the file it came from, in that
// one format until its decoded picture joins it (on the main thread, like
// every read of the offer). From then on Qt offers every image form it
// writes, made from the picture when a program asks for one, while the
// file's own format still answers with the file's bytes.
class EncodedImageData : public QMimeData {
public:
    EncodedImageData(const QString& mimeType, std::shared_ptr<const PendingBytes> bytes)
        : m_type(mimeType), m_bytes(std::move(bytes))
    {
    }
    // Qt deletes the offer once the clipboard holds anything else: a decode
    // still to come is of no use then.
    ~EncodedImageData() override { m_withdrawn.cancel(); }

    Dispatch::CancellationToken withdrawn() const { return m_withdrawn; }
    void addPicture(const QImage& picture) { m_picture = picture; }

    QStringList formats() const override
    {
        if (m_picture.isNull())
            return {m_type};
        return {m_type, qtImageType};
    }
    bool hasFormat(const QString& mimeType) const override
    {
        return mimeType == m_type || (mimeType == qtImageType && !m_picture.isNull());
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        (void)type;
        if (mimeType == m_type)
            return m_bytes->wait();
        if (mimeType == qtImageType && !m_picture.isNull())
            return m_picture;
        return {};
    }

private:
    QString m_type;
    std::shared_ptr<const PendingBytes> m_bytes;
    QImage m_picture;
    Dispatch::CancellationToken m_withdrawn;
};

} // namespace

quint32 SystemPasteboard::clipboardOwner()
{
    return X11Connection::selectionOwner(X11Connection::atom("CLIPBOARD"));
}

Pasteboard& Pasteboard::general()
{
    // Created on the main thread, whoever asks first: QClipboard and its
    // change signal live there. Never destroyed: it serves the whole process.
    static SystemPasteboard* const instance = [] {
        SystemPasteboard* created = nullptr;
        Dispatch::mainSync([&created] { created = new SystemPasteboard(); });
        return created;
    }();
    return *instance;
}

SystemPasteboard::SystemPasteboard(QObject* parent) : QObject(parent)
{
    // Images taken in from the clipboard are read back later, in this run
    // and the next ones.
    X11SelectionReader::allowLargeImages();
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    m_clipboard = QGuiApplication::clipboard();
    if (!m_clipboard)
        return;
    connect(m_clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) { clipboardChanged(int(mode)); });
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    QPointer<SystemPasteboard> self(this);
    m_reader = std::make_unique<X11SelectionReader>([self](quint64 generation, std::optional<SelectionContents> contents) {
        // Through Dispatch, whose hand-off to the main thread the thread
        // sanitizer is told about.
        Dispatch::mainAsync([self, generation, contents = std::move(contents)]() mutable {
            if (self)
                self->snapshotReady(generation, std::move(contents));
        });
    });
    // What is there already is read too (a later read returns it), but it is
    // no change: whoever reads the count now never takes it in.
    m_initialGeneration = ++m_generation;
    m_reader->request(m_generation);
}

SystemPasteboard::~SystemPasteboard() = default;

void SystemPasteboard::setReadTimeoutMs(int milliseconds)
{
    if (m_reader)
        m_reader->timeoutMs.store(milliseconds);
}

qint64 SystemPasteboard::changeCount() const
{
    return m_changeCount.load();
}

bool SystemPasteboard::observeChanges(QObject* context, std::function<void()> observer)
{
    connect(this, &SystemPasteboard::changeCountRaised, context, std::move(observer));
    return true;
}

void SystemPasteboard::raiseChangeCount()
{
    ++m_changeCount;
    emit changeCountRaised();
}

const QStringList& SystemPasteboard::rtfMimeTypes()
{
    static const QStringList types{QStringLiteral("text/rtf"), QStringLiteral("application/rtf")};
    return types;
}

const QMimeData* SystemPasteboard::currentData() const
{
    return m_clipboard ? m_clipboard->mimeData(QClipboard::Clipboard) : nullptr;
}

bool SystemPasteboard::ownsOurContent() const
{
    // Qt deletes what we placed as soon as another owner takes over, which
    // clears the guarded pointer.
    return m_placed && currentData() == m_placed.data();
}

const QMimeData* SystemPasteboard::localData() const
{
    if (!m_reader || (m_clipboard && m_clipboard->ownsClipboard()))
        return currentData();
    return nullptr;
}

SelectionContents SystemPasteboard::snapshot() const
{
    // A snapshot whose owner has left (or been replaced) no longer stands
    // for the clipboard; the next owner's change brings its own.
    if (m_snapshot.owner == 0 || clipboardOwner() != m_snapshot.owner)
        return {};
    return m_snapshot;
}

void SystemPasteboard::forgetOtherOwner()
{
    // An answer still on its way is about content we just replaced.
    ++m_generation;
    m_snapshot = {};
}

void SystemPasteboard::clipboardChanged(int mode)
{
    if (mode != QClipboard::Clipboard || m_changing)
        return;
    // A late report of our own write: the content is still ours.
    if (ownsOurContent())
        return;
    if (m_reader) {
        // The count rises when the new owner's content is in (snapshotReady).
        m_reader->request(++m_generation);
        return;
    }
    // A late report of our own clear: still nobody offers anything.
    if (m_clearedByUs) {
        const QMimeData* data = currentData();
        if (!data || data->formats().isEmpty())
            return;
    }
    m_placed.clear();
    m_clearedByUs = false;
    raiseChangeCount();
}

void SystemPasteboard::snapshotReady(quint64 generation, std::optional<SelectionContents> contents)
{
    // Stale (a newer owner or our own write came since), or skipped because
    // the owner did not answer.
    if (generation != m_generation || !contents)
        return;
    if (generation == m_initialGeneration) {
        m_snapshot = std::move(*contents);
        return;
    }
    if (m_clipboard && m_clipboard->ownsClipboard())
        return;
    // A late report of our own clear: still nobody offers anything.
    if (m_clearedByUs && contents->owner == 0)
        return;
    m_snapshot = std::move(*contents);
    m_placed.clear();
    m_clearedByUs = false;
    raiseChangeCount();
}

bool SystemPasteboard::isMarkedSecret() const
{
    const QMimeData* data = localData();
    if (!data)
        return m_reader && snapshot().markedSecret;
    const QString hintType = QString::fromLatin1(passwordManagerHintType);
    return data->hasFormat(hintType) && data->data(hintType) == secretHint;
}

std::optional<QString> SystemPasteboard::string() const
{
    const QMimeData* data = localData();
    if (!data)
        return m_reader ? snapshot().text : std::nullopt;
    if (!data->hasFormat(plainTextType))
        return std::nullopt;
    return data->text();
}

QImage SystemPasteboard::image() const
{
    const QMimeData* data = localData();
    if (!data)
        return m_reader ? snapshot().image : QImage();
    const QStringList formats = data->formats();
    if (formats.contains(pngType)) {
        QImage image = X11SelectionReader::decodeImage(data->data(pngType), "png");
        if (!image.isNull())
            return image;
    }
    // Any other offered image type that a reader of ours understands.
    const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
    for (const QString& format : formats) {
        if (format == pngType || !format.startsWith(QLatin1String("image/")) || !readable.contains(format.toLatin1()))
            continue;
        QImage image = X11SelectionReader::decodeImage(data->data(format));
        if (!image.isNull())
            return image;
    }
    // An image object placed in-process without encoded forms.
    if (formats.contains(qtImageType)) {
        const QVariant value = data->imageData();
        if (value.canConvert<QImage>())
            return value.value<QImage>();
    }
    return {};
}

std::optional<QString> SystemPasteboard::urlString() const
{
    const QMimeData* data = localData();
    if (!data)
        return m_reader ? snapshot().uriList : std::nullopt;
    if (!data->hasFormat(uriListType))
        return std::nullopt;
    return QString::fromUtf8(data->data(uriListType));
}

std::optional<QByteArray> SystemPasteboard::rtfData() const
{
    const QMimeData* data = localData();
    if (!data)
        return m_reader ? snapshot().rtf : std::nullopt;
    for (const QString& type : rtfMimeTypes()) {
        if (data->hasFormat(type))
            return data->data(type);
    }
    return std::nullopt;
}

void SystemPasteboard::clearContents()
{
    if (!m_clipboard)
        return;
    forgetOtherOwner();
    m_changing = true;
    m_clipboard->clear(QClipboard::Clipboard);
    m_changing = false;
    m_placed.clear();
    m_clearedByUs = true;
    raiseChangeCount();
}

bool SystemPasteboard::place(QMimeData* data)
{
    if (!m_clipboard) {
        delete data;
        return false;
    }
    QPointer<QMimeData> guard(data);
    forgetOtherOwner();
    m_changing = true;
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
    m_changing = false;
    m_placed = guard;
    m_clearedByUs = false;
    raiseChangeCount();
    // On X11 the write only counts when we became the selection's owner;
    // platforms without an outside owner just hold the data.
    const bool held = guard && currentData() == guard.data();
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return held && m_clipboard->ownsClipboard();
    return held;
}

bool SystemPasteboard::writeString(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    return place(data);
}

bool SystemPasteboard::writeImage(const QImage& image)
{
    if (image.isNull())
        return false;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return false;
    auto* data = new QMimeData;
    data->setImageData(image);
    data->setData(pngType, png);
    return place(data);
}

bool SystemPasteboard::writeImageFile(const QString& path, const QString& mimeType, ImageDecode decode)
{
    if (!m_clipboard)
        return false;
    if (!m_fileReads)
        m_fileReads = std::make_unique<SerialQueue>(QStringLiteral("pasteboard.imageFiles"));
    auto bytes = std::make_shared<PendingBytes>();
    auto* data = new EncodedImageData(mimeType, bytes);
    const Dispatch::CancellationToken withdrawn = data->withdrawn();
    QPointer<EncodedImageData> offer(data);
    m_fileReads->async([path, bytes, decode = std::move(decode), withdrawn, offer = std::move(offer)]() mutable {
        QFile file(path);
        QByteArray read = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        bytes->set(read);
        if (!decode || read.isEmpty() || withdrawn.isCancelled())
            return;
        // A decode may wait long for its memory; the next offer's read
        // must not wait behind it.
        Dispatch::globalAsync([read = std::move(read), decode = std::move(decode), withdrawn,
                               offer = std::move(offer)]() mutable {
            if (withdrawn.isCancelled())
                return;
            QImage picture = decode(read);
            if (picture.isNull() || withdrawn.isCancelled())
                return;
            Dispatch::mainAsync([offer = std::move(offer), picture = std::move(picture)] {
                if (offer)
                    offer->addPicture(picture);
            });
        });
    });
    return place(data);
}
