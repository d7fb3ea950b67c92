#pragma once

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <memory>
#include <mutex>
#include <optional>

// The kind of a clipboard entry. Where a kind is written as text (content
// keys, log lines, the older JSON form) its case name is used.
enum class ClipboardItemType { text, image, url, rtf };

// "text", "image", "url" or "rtf".
QString rawValue(ClipboardItemType type);
// The kind named by one of the four case names; nothing for any other text.
std::optional<ClipboardItemType> clipboardItemTypeFromRawValue(const QString& rawValue);

class ClipboardItem;
// Items are shared: the history, the favourites, the views and sync hold the
// same object for one entry, so a rename made through one holder shows in
// all. A null pointer stands for "no item".
using ClipboardItemPtr = std::shared_ptr<ClipboardItem>;

// One entry of the clipboard history: a text, a link, rich text reduced to
// its plain text, or an image.
class ClipboardItem {
public:
    // `content` is the text (a QString) of text, url and rtf items, and for an
    // image item either a QImage made from a live image or nothing when the
    // item stands for a stored image file (then set `_imagePath`).
    ClipboardItem(const QUuid& id, ClipboardItemType type, const QVariant& content, const QDateTime& timestamp);
    static ClipboardItemPtr make(const QUuid& id, ClipboardItemType type, const QVariant& content,
                                 const QDateTime& timestamp);

    ClipboardItem(const ClipboardItem&) = delete;
    ClipboardItem& operator=(const ClipboardItem&) = delete;
    virtual ~ClipboardItem() = default;

    // Never change after creation: a changed text becomes a new item with
    // the same id.
    const QUuid id;
    const ClipboardItemType type;

    QDateTime timestamp;
    // The user's label; empty or absent means unnamed.
    std::optional<QString> name;
    bool isLocked = false;

    // Set by the creator before the item is shared.
    QVariant _content;
    // For an image item loaded from the store: the absolute path of its file.
    std::optional<QString> _imagePath;

    // The content; for an image item the image, read from its file each time
    // when the item does not hold it.
    virtual QVariant content() const;
    // The image of an image item (held, or read from the file); a null image
    // for other kinds or when the file cannot be read.
    virtual QImage image() const;
    // List thumbnail at twice the point size, with a device pixel ratio of 2.
    // Made from the image file only; safe on any thread.
    virtual QImage thumbnail(double size);
    // Grid thumbnail from the cache only; never decodes.
    virtual QImage cachedGridThumbnail(double size) const;
    // Grid thumbnail from the cache, else decoded from the file and cached.
    // Meant for a background thread on a cache miss.
    virtual QImage gridThumbnail(double size) const;
    virtual QString previewText() const;
    virtual QString detailText() const;
    // The image file's path when it exists (or the path the item was given).
    virtual std::optional<QString> imageFilePath() const;
    // In-memory duplicate key: "<kind>:<64-bit text hash>" or "<kind>:<UUID>".
    virtual QString contentKey() const;

    // The id in canonical form: upper-case hexadecimal with hyphens.
    QString idString() const;

    // Longest preview before it is cut, in user-perceived characters.
    static constexpr int previewCharacterLimit = 100;

private:
    QString gridCacheKey(double size) const;
    std::optional<QString> sourcePath() const;

    mutable std::mutex m_thumbnailMutex;
    QImage _thumbnail;
};

// Content hash by which images are matched against the store: lower-case
// hexadecimal SHA-256 of the image's PNG form (64 characters). An image with
// no PNG form gets a fresh random UUID string, so it matches nothing.
QString computeImageHash(const QImage& image);
