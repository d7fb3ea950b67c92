#include "ClipboardItem.h"

#include "ClipboardPersistence.h"
#include "Database/EventRecord.h"
#include "Platform/UUIDString.h"

#include <QBuffer>
#include <QCache>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>
#include <cmath>

namespace {

// Process-wide list thumbnails by item id. Bounded by pixel bytes, standing
// in for a cache the system empties under memory pressure: an evicted
// thumbnail is simply decoded again.
constexpr qsizetype thumbnailCacheCostLimit = 128 * 1024 * 1024;

struct ThumbnailCache {
    std::mutex mutex;
    QCache<QUuid, QImage> images{thumbnailCacheCostLimit};
};

ThumbnailCache& thumbnailCache()
{
    static auto* cache = new ThumbnailCache;
    return *cache;
}

// Grid thumbnails keyed "<UUID>_<whole points>", kept for the process's life.
struct GridThumbnailCache {
    std::mutex gridCacheLock;
    QHash<QString, QImage> gridThumbnailCache;
};

GridThumbnailCache& gridCache()
{
    static auto* cache = new GridThumbnailCache;
    return *cache;
}

bool isLineBreak(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space that is not a line break: the space separators and the tab.
bool isInlineSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimInlineSpace(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isInlineSpace(text[start]))
        ++start;
    while (end > start && isInlineSpace(text[end - 1]))
        --end;
    return text.sliced(start, end - start).toString();
}

// Positions (UTF-16 offsets) after each of the first `limit` grapheme
// clusters; fewer when the text is shorter.
QList<qsizetype> graphemeEnds(const QString& text, int limit)
{
    QList<qsizetype> ends;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (ends.size() < limit) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        ends.append(next);
    }
    return ends;
}

// The list preview worked out from `part`: the whole text (`whole`) or its
// beginning. Nothing when the beginning does not settle it. It does once the
// preview is cut: a boundary before the end of what was looked at is one of
// the whole text too (a grapheme break depends only on what comes before it
// and the character after), and the rest of the text only continues the last
// line. Without a cut, it takes two whole lines or the whole text.
std::optional<QString> previewOf(QStringView part, bool whole, int limit)
{
    QStringList lines;
    qsizetype pieceStart = 0;
    auto takePiece = [&](qsizetype end) {
        const QString piece = trimInlineSpace(part.sliced(pieceStart, end - pieceStart));
        if (!piece.isEmpty())
            lines.append(piece);
    };
    for (qsizetype i = 0; i < part.size() && lines.size() < 2; ++i) {
        if (isLineBreak(part[i].unicode())) {
            takePiece(i);
            pieceStart = i + 1;
        }
    }
    const bool twoLines = lines.size() == 2;
    if (!twoLines)
        takePiece(part.size());
    const QString joined = lines.join(u'\n');

    const QList<qsizetype> ends = graphemeEnds(joined, limit + 1);
    if (ends.size() > limit)
        return joined.left(ends[limit - 1]) + QStringLiteral("...");
    if (!whole && !twoLines)
        return std::nullopt;
    return joined.isEmpty() ? QStringLiteral("Empty") : joined;
}

// Decodes a thumbnail whose longer side is at most `maxPixelSize`, from the
// whole image (never an embedded preview), upright per its orientation.
// QImage only, so it is safe off the main thread.
QImage decodeThumbnail(const QString& path, int maxPixelSize)
{
    return ImageFileDecoder::decode(path, [maxPixelSize](const QSize& size) {
        if (size.width() <= maxPixelSize && size.height() <= maxPixelSize)
            return size;
        // The longer side becomes the limit; the other keeps the aspect, rounded.
        const double scale = double(maxPixelSize) / std::max(size.width(), size.height());
        return QSize(std::max(1, qRound(size.width() * scale)), std::max(1, qRound(size.height() * scale)));
    });
}

int maxPixelSizeFor(double size)
{
    return std::max(1, static_cast<int>(std::floor(2.0 * size)));
}

} // namespace

QString rawValue(ClipboardItemType type)
{
    switch (type) {
    case ClipboardItemType::text:
        return QStringLiteral("text");
    case ClipboardItemType::image:
        return QStringLiteral("image");
    case ClipboardItemType::url:
        return QStringLiteral("url");
    case ClipboardItemType::rtf:
        return QStringLiteral("rtf");
    }
    return QStringLiteral("text");
}

std::optional<ClipboardItemType> clipboardItemTypeFromRawValue(const QString& rawValue)
{
    if (rawValue == QLatin1String("text"))
        return ClipboardItemType::text;
    if (rawValue == QLatin1String("image"))
        return ClipboardItemType::image;
    if (rawValue == QLatin1String("url"))
        return ClipboardItemType::url;
    if (rawValue == QLatin1String("rtf"))
        return ClipboardItemType::rtf;
    return std::nullopt;
}

ClipboardItem::ClipboardItem(const QUuid& id, ClipboardItemType type, const QVariant& content, const QDateTime& timestamp)
    : id(id), type(type), timestamp(timestamp), _content(content)
{
}

MutableClipboardItemPtr ClipboardItem::make(const QUuid& id, ClipboardItemType type, const QVariant& content,
                                            const QDateTime& timestamp)
{
    return std::make_shared<ClipboardItem>(id, type, content, timestamp);
}

ClipboardItem::ClipboardItem(const ClipboardItem& other)
    : id(other.id),
      type(other.type),
      timestamp(other.timestamp),
      name(other.name),
      isLocked(other.isLocked),
      _content(other._content),
      _imagePath(other._imagePath)
{
    std::lock_guard guard(other.m_thumbnailMutex);
    _thumbnail = other._thumbnail;
}

MutableClipboardItemPtr ClipboardItem::copy() const
{
    return MutableClipboardItemPtr(new ClipboardItem(*this));
}

ClipboardItemPtr ClipboardItem::withName(const std::optional<QString>& newName) const
{
    auto changed = copy();
    changed->name = newName;
    return changed;
}

ClipboardItemPtr ClipboardItem::withLocked(bool locked) const
{
    auto changed = copy();
    changed->isLocked = locked;
    return changed;
}

ClipboardItemPtr ClipboardItem::withImagePath(const QString& path) const
{
    auto changed = copy();
    changed->_imagePath = path;
    // A full-size screenshot is megabytes of pixels; every holder of the
    // history kept it for the process's life.
    if (changed->holdsImage())
        changed->_content = QVariant();
    return changed;
}

QString ClipboardItem::idString() const
{
    return UUIDString::string(id);
}

bool ClipboardItem::holdsImage() const
{
    return type == ClipboardItemType::image && _content.metaType() == QMetaType::fromType<QImage>();
}

QVariant ClipboardItem::content() const
{
    if (type != ClipboardItemType::image)
        return _content;
    if (holdsImage())
        return _content;
    // Stored images are read from their file on every access, never kept.
    const QImage loaded = image();
    return loaded.isNull() ? QVariant() : QVariant(loaded);
}

QImage ClipboardItem::image() const
{
    return fittedImage([](const QSize& size) { return size; });
}

QImage ClipboardItem::fittedImage(const ImageFileDecoder::Fit& fit) const
{
    if (type != ClipboardItemType::image)
        return {};
    if (holdsImage()) {
        const QImage held = _content.value<QImage>();
        const QSize wanted = fit(held.size());
        return wanted == held.size() ? held : held.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const std::optional<QString> path = sourcePath();
    if (!path)
        return {};
    return ImageFileDecoder::decode(*path, fit);
}

std::optional<QString> ClipboardItem::sourcePath() const
{
    if (_imagePath)
        return _imagePath;
    return imageFilePath();
}

std::optional<QString> ClipboardItem::imageFilePath() const
{
    // A given path counts only while its file is there, so an entry whose file
    // was deleted offers no path, image or thumbnail.
    if (_imagePath)
        return QFileInfo::exists(*_imagePath) ? _imagePath : std::nullopt;
    if (type != ClipboardItemType::image)
        return std::nullopt;
    const QString path = ClipboardPersistence::imagesDirectory() + u'/' + idString()
        + QStringLiteral(".png");
    if (QFileInfo::exists(path))
        return path;
    return std::nullopt;
}

QImage ClipboardItem::thumbnail(double size) const
{
    {
        std::lock_guard guard(m_thumbnailMutex);
        if (!_thumbnail.isNull())
            return _thumbnail;
    }
    QImage found;
    {
        ThumbnailCache& cache = thumbnailCache();
        std::lock_guard cacheGuard(cache.mutex);
        if (const QImage* cached = cache.images.object(id))
            found = *cached;
    }
    if (found.isNull()) {
        if (type != ClipboardItemType::image)
            return {};
        const std::optional<QString> path = sourcePath();
        if (!path)
            return {};
        // Decoded without holding the item's lock, so a row asking on the main
        // thread never waits for a background decode.
        found = decodeThumbnail(*path, maxPixelSizeFor(size));
        if (found.isNull())
            return {};
        // Shown at half its pixel size: a double-density image.
        found.setDevicePixelRatio(2.0);
        ThumbnailCache& cache = thumbnailCache();
        std::lock_guard cacheGuard(cache.mutex);
        cache.images.insert(id, new QImage(found), std::max<qsizetype>(1, found.sizeInBytes()));
    }
    std::lock_guard guard(m_thumbnailMutex);
    // Another thread may have stored one meanwhile; both are equally valid.
    if (_thumbnail.isNull())
        _thumbnail = found;
    return _thumbnail;
}

QString ClipboardItem::gridCacheKey(double size) const
{
    return idString() + u'_' + QString::number(static_cast<qint64>(std::trunc(size)));
}

QImage ClipboardItem::cachedGridThumbnail(double size) const
{
    const QString key = gridCacheKey(size);
    GridThumbnailCache& cache = gridCache();
    std::lock_guard guard(cache.gridCacheLock);
    return cache.gridThumbnailCache.value(key);
}

QImage ClipboardItem::gridThumbnail(double size) const
{
    const QString key = gridCacheKey(size);
    GridThumbnailCache& cache = gridCache();
    {
        std::lock_guard guard(cache.gridCacheLock);
        const auto it = cache.gridThumbnailCache.constFind(key);
        if (it != cache.gridThumbnailCache.constEnd())
            return *it;
    }
    if (type != ClipboardItemType::image)
        return {};
    const std::optional<QString> path = sourcePath();
    if (!path)
        return {};
    // Decoded without the lock: two threads that miss at once both decode and
    // the later insertion wins; both results are valid.
    const QImage bitmap = decodeThumbnail(*path, maxPixelSizeFor(size));
    if (bitmap.isNull())
        return {};
    std::lock_guard guard(cache.gridCacheLock);
    cache.gridThumbnailCache.insert(key, bitmap);
    return bitmap;
}

QString ClipboardItem::previewText() const
{
    if (name && !name->isEmpty())
        return *name;
    if (type == ClipboardItemType::image)
        return QStringLiteral("Image");
    const QVariant value = content();
    if (value.metaType() != QMetaType::fromType<QString>())
        return QString();
    const QString text = value.toString();
    // Rows ask for this at every repaint and every search keystroke; a text
    // of one long line (a dump, a minified file) was copied and segmented
    // whole each time, most of a second for ten megabytes. The beginning is
    // looked at first, more of it only while that does not settle it.
    for (qsizetype window = previewWindowStart;; window *= 2) {
        const bool whole = window >= text.size();
        const QStringView part = whole ? QStringView(text) : QStringView(text).first(window);
        if (std::optional<QString> preview = previewOf(part, whole, previewCharacterLimit))
            return *preview;
    }
}

QString ClipboardItem::detailText() const
{
    if (type == ClipboardItemType::image)
        return QStringLiteral("Image (Click to copy)");
    if (_content.metaType() != QMetaType::fromType<QString>())
        return QString();
    const QString text = _content.toString();
    if (type == ClipboardItemType::url)
        return text;
    return text.trimmed();
}

QString ClipboardItem::contentKey() const
{
    const QString prefix = rawValue(type) + u':';
    if (type != ClipboardItemType::image && _content.metaType() == QMetaType::fromType<QString>()) {
        // Any hash that is stable within one run will do; keys are never stored.
        const qint64 hash = static_cast<qint64>(qHash(_content.toString(), 0));
        return prefix + QString::number(hash);
    }
    return prefix + idString();
}

std::optional<EncodedImage> encodeImage(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    // Hash the pixels alone: one pixel format and no text or resolution
    // chunks, so equal pictures give equal hashes whatever their source.
    const QImage converted = image.convertToFormat(QImage::Format_ARGB32);
    QImage canonical(converted.size(), QImage::Format_ARGB32);
    if (converted.isNull() || canonical.isNull())
        return std::nullopt;
    const qsizetype rowBytes = qsizetype(converted.width()) * 4;
    for (int y = 0; y < converted.height(); ++y)
        memcpy(canonical.scanLine(y), converted.constScanLine(y), size_t(rowBytes));
    EncodedImage encoded;
    QBuffer buffer(&encoded.png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(canonical) || encoded.png.isEmpty())
        return std::nullopt;
    encoded.hash = QString::fromLatin1(QCryptographicHash::hash(encoded.png, QCryptographicHash::Sha256).toHex());
    return encoded;
}

QString computeImageHash(const QImage& image)
{
    if (const auto encoded = encodeImage(image))
        return encoded->hash;
    return UUIDString::newString();
}

// ---- stored events ----------------------------------------------------------

ClipboardItemPtr toClipboardItem(const EventRecord& event)
{
    if (event.channel != EventRecord::clipboardChannel)
        return nullptr;
    const std::optional<QUuid> uuid = UUIDString::parse(event.id);
    if (!uuid)
        return nullptr;
    const std::optional<ClipboardItemType> kind = clipboardItemTypeFromRawValue(event.type);
    if (!kind)
        return nullptr;

    MutableClipboardItemPtr item;
    if (*kind == ClipboardItemType::image) {
        if (!event.contentPath || !QFileInfo::exists(*event.contentPath))
            return nullptr;
        item = ClipboardItem::make(*uuid, ClipboardItemType::image, QVariant(), event.createdAt);
        item->_imagePath = event.contentPath;
    } else {
        if (!event.content)
            return nullptr;
        item = ClipboardItem::make(*uuid, *kind, QVariant(*event.content), event.createdAt);
    }
    item->name = event.metaString(QStringLiteral("name"));
    item->isLocked = event.metaBool(QStringLiteral("isLocked"));
    return item;
}

EventRecord fromClipboardItem(const ClipboardItem& item, bool isFavorite, const QString& deviceId,
                              const std::optional<QString>& imageHash)
{
    QJsonObject meta{{QStringLiteral("isFavorite"), isFavorite}};
    if (item.name && !item.name->isEmpty())
        meta.insert(QStringLiteral("name"), *item.name);

    EventRecord record;
    if (item.type == ClipboardItemType::image) {
        record.contentPath = item.imageFilePath();
        if (imageHash) {
            meta.insert(QStringLiteral("imageHash"), *imageHash);
        } else if (const QImage image = item.image(); !image.isNull()) {
            meta.insert(QStringLiteral("imageHash"), computeImageHash(image));
        }
    } else {
        const QVariant value = item.content();
        if (value.metaType().id() == QMetaType::QString)
            record.content = value.toString();
    }

    record.id = UUIDString::string(item.id);
    record.channel = EventRecord::clipboardChannel;
    record.type = rawValue(item.type);
    record.sourceDevice = deviceId;
    record.sourcePlugin = QStringLiteral("clipboard");
    record.author = QStringLiteral("system");
    record.contentType = QStringLiteral("text");
    record.metadata = QString::fromUtf8(QJsonDocument(meta).toJson(QJsonDocument::Compact));
    record.createdAt = item.timestamp;
    record.updatedAt = item.timestamp;
    record.createdMs = item.timestamp.toMSecsSinceEpoch();
    record.sizeBytes = record.content ? record.content->toUtf8().size() : 0;
    return record;
}
