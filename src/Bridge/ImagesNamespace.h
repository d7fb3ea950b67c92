#pragma once

#include "Bridge/NamespaceCall.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

class Database;
class EventRecord;

// The "images" namespace of the plug-in API: the image library, which is
// the clipboard's image events. Reads go to the event table; a saved image
// goes to the clipboard manager on the main queue. Each call is answered
// exactly once; thumbnails are made on a worker.
class ImagesNamespace {
public:
    explicit ImagesNamespace(NamespaceCall call) : m_call(std::move(call)) {}

    void handle(const QString& method, const QJsonObject& args) const;

    // "favorites": the favourite images; else every image. Newest first, no cap.
    static std::vector<EventRecord> fetchImageList(Database& db, const QString& filter);
    static QJsonObject imageListEntry(const EventRecord& event);
    // A JPEG (quality 70) of the library file scaled to fit inside
    // maxSize x maxSize, never enlarged. Nothing with `notAnImage` set when
    // the file is no library image; nothing alone when encoding fails
    // (maxSize <= 0 included).
    static std::optional<QByteArray> makeThumbnail(const std::optional<QString>& contentPath, int maxSize,
                                                   bool* notAnImage);

    static constexpr int defaultThumbnailSize = 200;
    static constexpr int thumbnailQuality = 70;

private:
    void list(const QJsonObject& args) const;
    void thumbnail(const QJsonObject& args) const;
    void getData(const QJsonObject& args) const;
    void count() const;
    void save(const QJsonObject& args) const;

    NamespaceCall m_call;
};
