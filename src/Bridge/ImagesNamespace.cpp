/*
 * Answers a page's image calls: handle() picks one member by the method's name, and that member
 * replies through m_call. Listing and raw data leave the GUI thread if they were called on it,
 * thumbnails go to a worker whichever thread asks, and counting runs where it is called. Work on
 * one image first fetches its event with the caller's read rights, then opens the file through
 * LibraryImageFile, so the stored path is not opened directly. The queued lambdas capture plain
 * values and get the call as a parameter, so they do not depend on this object still existing.
 */
#include "Bridge/ImagesNamespace.h"

#include "Bridge/ClipboardNamespace.h"
#include "Bridge/CallArguments.h"
#include "Bridge/LibraryImageFile.h"
#include "Clipboard/ImageFileDecoder.h"
#include "Database/DatabaseError.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Base64.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QJsonArray>
#include <algorithm>
#include <cmath>

void ImagesNamespace::handle(const QString& method, const QJsonObject& args) const
{
    if (method == u"list")
        list(args);
    else if (method == u"thumbnail")
        thumbnail(args);
    else if (method == u"getData")
        getData(args);
    else if (method == u"count")
        count();
    else if (method == u"save")
        save(args);
    else
        m_call.fail(QStringLiteral("Unknown images method: ") + method);
}

std::vector<EventRecord> ImagesNamespace::fetchImageList(Database& db, const QString& filter)
{
    // Only the exact text "favorites" narrows the list; another word is not an error and gives
    // every image.
    if (filter != u"favorites")
        return EventRecord::fetchClipboardImages(db);
    // json_extract gives 1 for a JSON true and NULL for a missing key. NULL equals nothing, so an
    // image that was never marked is left out.
    return Records::fetchAll<EventRecord>(
        db, QStringLiteral("channel = ? AND type = ? AND isDeleted = 0 AND json_extract(metadata, '$.isFavorite') = ?"),
        {EventRecord::clipboardChannel, QStringLiteral("image"), true}, QStringLiteral("createdAt DESC"));
}

QJsonObject ImagesNamespace::imageListEntry(const EventRecord& event)
{
    QJsonObject entry{
        {QStringLiteral("id"), event.id},
        {QStringLiteral("isFavorite"), event.metaBool(QStringLiteral("isFavorite"))},
        {QStringLiteral("timestamp"), NamespaceCall::timestamp(event.createdAt)},
    };
    // The key is left out for an unnamed image rather than sent empty, so a page must treat it as
    // optional.
    if (const std::optional<QString> name = event.metaString(QStringLiteral("name")))
        entry.insert(QStringLiteral("name"), *name);
    return entry;
}

std::optional<QByteArray> ImagesNamespace::makeThumbnail(const std::optional<QString>& contentPath, int maxSize,
                                                         bool* notAnImage)
{
    *notAnImage = false;
    // One open file serves both the inspection and the decoding, so the two cannot end up at
    // different files if the path changes in between.
    const std::unique_ptr<QFile> file = LibraryImageFile::open(contentPath);
    const QString what = QStringLiteral("[Bridge] Image file for a thumbnail");
    if (!file || !ImageFileDecoder::inspect(*file, what)) {
        *notAnImage = true;
        return std::nullopt;
    }
    // Checked after the file, so that a bad file is reported as such even with a useless size.
    // Without this check the clamp below would turn a size of 0 into a 1 x 1 thumbnail.
    if (maxSize <= 0)
        return std::nullopt;
    // Decoded straight at the target size where the format allows it.
    const QImage image = ImageFileDecoder::decodeDevice(*file, what, [maxSize](const QSize& size) {
        // The tighter side decides: 4000 x 3000 with maxSize 200 gives min(1, 0.05, 0.067) = 0.05,
        // so 200 x 150. The 1.0 keeps small images at their size. The lower bound of 1 matters for
        // thin ones: 1000 x 2 scales by 0.2, and its height of 0.4 would round to 0.
        const double scale = std::min({1.0, double(maxSize) / size.width(), double(maxSize) / size.height()});
        return QSize(std::max(1, int(std::lround(size.width() * scale))),
                     std::max(1, int(std::lround(size.height() * scale))));
    });
    // A file can pass the inspection and still fail here; it counts as no image too.
    if (image.isNull()) {
        *notAnImage = true;
        return std::nullopt;
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(thumbnailQuality);
    // notAnImage stays false here, which is how thumbnail() tells a failed encoding from a bad
    // file.
    if (!writer.write(image) || jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}

void ImagesNamespace::list(const QJsonObject& args) const
{
    const QString filter = CallArguments(args).string(QStringLiteral("filter")).value_or(QStringLiteral("all"));
    // The image list has no cap.
    m_call.offGuiThread([filter](const NamespaceCall& call) {
        // The catch must sit inside the lambda: on a worker, list() has already returned and could
        // not turn the exception into an answer.
        try {
            const std::vector<EventRecord> events =
                call.pool().read([&](Database& db) { return fetchImageList(db, filter); });
            QJsonArray entries;
            for (const EventRecord& event : events)
                entries.append(imageListEntry(event));
            call.succeed(entries);
        } catch (const DatabaseError& error) {
            call.fail(QStringLiteral("Failed: ") + error.localizedDescription());
        }
    });
}

void ImagesNamespace::thumbnail(const QJsonObject& args) const
{
    const std::optional<QString> id = CallArguments(args).string(QStringLiteral("id"));
    if (!id)
        return m_call.fail(QStringLiteral("Missing id"));
    // The default stands in only for a missing or unusable argument. A given 0 or negative size
    // goes through and ends as "Failed to generate thumbnail".
    const int maxSize = CallArguments(args).integer(QStringLiteral("maxSize")).value_or(defaultThumbnailSize);
    m_call.onWorker([id = *id, maxSize](const NamespaceCall& call) {
        std::optional<EventRecord> event;
        // On false the error has already been answered; a second reply here would break the rule
        // of one answer per call.
        if (!call.readableEvent(id, event))
            return;
        if (!event || !event->contentPath)
            return call.fail(QStringLiteral("Image not found"));
        bool notAnImage = false;
        const std::optional<QByteArray> jpeg = makeThumbnail(event->contentPath, maxSize, &notAnImage);
        if (notAnImage)
            return call.fail(QStringLiteral("Image not found"));
        if (!jpeg)
            return call.fail(QStringLiteral("Failed to generate thumbnail"));
        call.succeed(Base64::encode(*jpeg));
    });
}

void ImagesNamespace::getData(const QJsonObject& args) const
{
    const std::optional<QString> id = CallArguments(args).string(QStringLiteral("id"));
    if (!id)
        return m_call.fail(QStringLiteral("Missing id"));
    m_call.offGuiThread([id = *id](const NamespaceCall& call) {
        std::optional<EventRecord> event;
        if (!call.readableEvent(id, event))
            return;
        if (!event || !event->contentPath)
            return call.fail(QStringLiteral("Image not found"));
        // The file's own bytes go out without decoding or re-encoding, so the page gets the format
        // the library stored.
        const std::optional<QByteArray> bytes = LibraryImageFile::read(event->contentPath);
        if (!bytes)
            return call.fail(QStringLiteral("Failed to read image file"));
        call.succeed(Base64::encode(*bytes));
    });
}

void ImagesNamespace::count() const
{
    try {
        // The count the images tab shows.
        m_call.succeed(m_call.pool().read(
            [](Database& db) { return ClipboardNamespace::countClipboardItems(db, QStringLiteral("images")); }));
    } catch (const DatabaseError& error) {
        m_call.fail(QStringLiteral("Failed: ") + error.localizedDescription());
    }
}

void ImagesNamespace::save(const QJsonObject& args) const
{
    // The name reaches only the page event; the stored item stays unnamed.
    const QString name = CallArguments(args).string(QStringLiteral("name")).value_or(QStringLiteral("image.png"));
    // No reply is made here: the call is handed over together with the arguments.
    ClipboardNamespace::addImageFrom(m_call, args, QStringLiteral("images:new"),
                                     QJsonObject{{QStringLiteral("name"), name}});
}
