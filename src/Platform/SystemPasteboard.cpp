#include "SystemPasteboard.h"

#include "Dispatch.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>

namespace {

const QString plainTextType = QStringLiteral("text/plain");
const QString pngType = QStringLiteral("image/png");
const QString uriListType = QStringLiteral("text/uri-list");
// What QMimeData calls an in-process image object.
const QString qtImageType = QStringLiteral("application/x-qt-image");

QImage decode(const QByteArray& bytes, const char* format = nullptr)
{
    if (bytes.isEmpty())
        return {};
    return QImage::fromData(bytes, format);
}

} // namespace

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
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    m_clipboard = QGuiApplication::clipboard();
    if (m_clipboard)
        connect(m_clipboard, &QClipboard::changed, this,
                [this](QClipboard::Mode mode) { clipboardChanged(int(mode)); });
}

SystemPasteboard::~SystemPasteboard() = default;

qint64 SystemPasteboard::changeCount() const
{
    return m_changeCount.load();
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

void SystemPasteboard::clipboardChanged(int mode)
{
    if (mode != QClipboard::Clipboard || m_changing)
        return;
    // A late report of our own write: the content is still ours.
    if (ownsOurContent())
        return;
    // A late report of our own clear: still nobody offers anything.
    if (m_clearedByUs) {
        const QMimeData* data = currentData();
        if (!data || data->formats().isEmpty())
            return;
    }
    m_placed.clear();
    m_clearedByUs = false;
    ++m_changeCount;
}

std::optional<QString> SystemPasteboard::string() const
{
    const QMimeData* data = currentData();
    if (!data || !data->hasFormat(plainTextType))
        return std::nullopt;
    return data->text();
}

QImage SystemPasteboard::image() const
{
    const QMimeData* data = currentData();
    if (!data)
        return {};
    const QStringList formats = data->formats();
    if (formats.contains(pngType)) {
        QImage image = decode(data->data(pngType), "PNG");
        if (!image.isNull())
            return image;
    }
    // Any other offered image type that a reader of ours understands.
    const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
    for (const QString& format : formats) {
        if (format == pngType || !format.startsWith(QLatin1String("image/")) || !readable.contains(format.toLatin1()))
            continue;
        QImage image = decode(data->data(format));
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
    const QMimeData* data = currentData();
    if (!data || !data->hasFormat(uriListType))
        return std::nullopt;
    return QString::fromUtf8(data->data(uriListType));
}

std::optional<QByteArray> SystemPasteboard::rtfData() const
{
    const QMimeData* data = currentData();
    if (!data)
        return std::nullopt;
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
    m_changing = true;
    m_clipboard->clear(QClipboard::Clipboard);
    m_changing = false;
    m_placed.clear();
    m_clearedByUs = true;
    ++m_changeCount;
}

bool SystemPasteboard::place(QMimeData* data)
{
    if (!m_clipboard) {
        delete data;
        return false;
    }
    QPointer<QMimeData> guard(data);
    m_changing = true;
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
    m_changing = false;
    m_placed = guard;
    m_clearedByUs = false;
    ++m_changeCount;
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
