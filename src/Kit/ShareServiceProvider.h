#pragma once

#include <QIcon>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

// One thing handed to a share service: a picture, a file or a short text.
struct ShareItem {
    enum class Kind { image, file, text };
    Kind kind = Kind::text;
    QImage image;
    QUrl file;
    QString text;

    static ShareItem ofImage(const QImage& image) { return {Kind::image, image, {}, {}}; }
    static ShareItem ofFile(const QUrl& file) { return {Kind::file, {}, file, {}}; }
    static ShareItem ofText(const QString& text) { return {Kind::text, {}, {}, text}; }
};

// The services the share menu offers for an item, and the running of the
// one chosen. The default provider stands for the system's sharing services;
// tests give the menu one that records.
class ShareServiceProvider {
public:
    struct Service {
        QString id;
        QString title;
        QIcon icon;
    };

    virtual ~ShareServiceProvider() = default;

    // The services for the item, in menu order.
    virtual QList<Service> servicesFor(const ShareItem& item) const = 0;
    // Runs the service `id` on the item; false with `error` set when it failed.
    virtual bool perform(const QString& id, const ShareItem& item, QString* error) = 0;
};
