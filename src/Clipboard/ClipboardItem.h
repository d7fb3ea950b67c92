#pragma once

#include "Clipboard/ImageFileDecoder.h"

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
class EventRecord;
// Items are shared between threads: the history, the favourites, the views,
// searches and sync hold the same object for one entry. A shared item never
// changes: a rename, a new text or a lock change puts a changed copy (see
// the `with...` operations) in its place in the lists, and holders re-read
// the lists. A null pointer stands for "no item".
using ClipboardItemPtr = std::shared_ptr<const ClipboardItem>;
// An item still being built by its creator, before anyone else sees it.
using MutableClipboardItemPtr = std::shared_ptr<ClipboardItem>;

// One entry of the clipboard history: a text, a link, rich text reduced to
// its plain text, or an image.
class ClipboardItem {
public:
    // `content` is the text (a QString) of text, url and rtf items, and for an
    // image item either a QImage made from a live image or nothing when the
    // item stands for a stored image file (then set `_imagePath`).
    ClipboardItem(const QUuid& id, ClipboardItemType type, const QVariant& content, const QDateTime& timestamp);
    // The creator may set the fields below until it hands the item on as a
    // ClipboardItemPtr; from then on nobody writes them.
    static MutableClipboardItemPtr make(const QUuid& id, ClipboardItemType type, const QVariant& content,
                                        const QDateTime& timestamp);

    ClipboardItem& operator=(const ClipboardItem&) = delete;
    virtual ~ClipboardItem() = default;

    // Changed copies, for putting in place of a shared item.
    ClipboardItemPtr withName(const std::optional<QString>& newName) const;
    // The image item as its stored file: the path, without the decoded
    // picture, which is read from the file again whenever it is wanted.
    ClipboardItemPtr withImagePath(const QString& path) const;
    ClipboardItemPtr withLocked(bool locked) const;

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

    // Whether the item holds its decoded picture in memory (a live image not
    // yet stored as a file).
    bool holdsImage() const;
    // The content; for an image item the image, read from its file each time
    // when the item does not hold it.
    virtual QVariant content() const;
    // The image of an image item (held, or read from the file); a null image
    // for other kinds or when the file cannot be read.
    virtual QImage image() const;
    // The image at the size `fit` gives for its own: a held image scaled, a
    // stored one decoded at that size from its file (never at full size
    // first). Null as for image(). Safe on any thread.
    QImage fittedImage(const ImageFileDecoder::Fit& fit) const;
    // List thumbnail at twice the point size, with a device pixel ratio of 2.
    // Made from the image file only; safe on any thread.
    virtual QImage thumbnail(double size) const;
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
    // How much of a text (UTF-16 units) the preview looks at first.
    static constexpr qsizetype previewWindowStart = 4096;

private:
    // The copy behind the `with...` operations; the thumbnail goes along.
    ClipboardItem(const ClipboardItem& other);
    MutableClipboardItemPtr copy() const;

    QString gridCacheKey(double size) const;
    std::optional<QString> sourcePath() const;

    // The list thumbnail once made: a cache, not content, so it may be filled
    // in on a shared item.
    mutable std::mutex m_thumbnailMutex;
    mutable QImage _thumbnail;
};

// Content hash by which images are matched against the store: lower-case
// hexadecimal SHA-256 of the image's canonical PNG form (64 characters). An
// image with no PNG form gets a fresh random UUID string, so it matches
// nothing.
QString computeImageHash(const QImage& image);

// An image encoded once for both its hash and its file.
struct EncodedImage {
    QByteArray png;
    QString hash;
};
// The canonical PNG form (the pixels alone, in one pixel format, without text
// or resolution chunks, so equal pictures encode alike whatever their source)
// and its hash; nothing for an image with no PNG form.
std::optional<EncodedImage> encodeImage(const QImage& image);

// ---- stored events ----------------------------------------------------------
// The item of a stored event of the clipboard channel; nothing for another
// channel, an id that is not a UUID, an unknown kind, a text event without
// content or an image event whose file is gone.
ClipboardItemPtr toClipboardItem(const EventRecord& event);
// The event that stores the item, made on the device `deviceId`. An image
// item must have its file already (its path becomes `contentPath`); its
// `imageHash` is the one given, or else computed from the image. Writes no
// file.
EventRecord fromClipboardItem(const ClipboardItem& item, bool isFavorite, const QString& deviceId,
                              const std::optional<QString>& imageHash = std::nullopt);
