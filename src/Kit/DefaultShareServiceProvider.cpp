/*
 * Passes an item on through the clipboard, the default application or a new mail. servicesFor()
 * offers what fits the item's kind; perform() takes one of those ids and, for Open and E-mail,
 * tests the kind again, so an id that does not fit ends in an error text. Nothing is kept between
 * calls.
 */
#include "Kit/DefaultShareServiceProvider.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMimeData>
#include <QStyle>
#include <QUrlQuery>

QList<ShareServiceProvider::Service> DefaultShareServiceProvider::servicesFor(const ShareItem& item) const
{
    QStyle* style = QApplication::style();
    QList<Service> services;
    services << Service{copyId, QStringLiteral("Copy"), style->standardIcon(QStyle::SP_FileIcon)};
    if (item.kind == ShareItem::Kind::file)
        services << Service{openId, QStringLiteral("Open"), style->standardIcon(QStyle::SP_DialogOpenButton)};
    // A picture has no text form for a mail body.
    if (item.kind != ShareItem::Kind::image)
        services << Service{emailId, QStringLiteral("E-mail"), style->standardIcon(QStyle::SP_MessageBoxInformation)};
    return services;
}

QUrl DefaultShareServiceProvider::mailtoUrl(const ShareItem& item)
{
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    const QString body = item.kind == ShareItem::Kind::file ? item.file.toLocalFile() : item.text;
    // Encoded beforehand because QUrlQuery takes "&" and "#" as delimiters: "a&b" goes in as
    // "a%26b" and stays one body.
    query.addQueryItem(QStringLiteral("body"), QString::fromLatin1(QUrl::toPercentEncoding(body)));
    url.setQuery(query);
    return url;
}

bool DefaultShareServiceProvider::perform(const QString& id, const ShareItem& item, QString* error)
{
    // Returns false so that it can end an || expression: the text is set only when openUrl()
    // reports failure. `error` may be null.
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (id == copyId) {
        auto* mime = new QMimeData;
        switch (item.kind) {
        case ShareItem::Kind::image:
            mime->setImageData(item.image);
            break;
        case ShareItem::Kind::file:
            mime->setUrls({item.file});
            break;
        case ShareItem::Kind::text:
            mime->setText(item.text);
            break;
        }
        // The clipboard takes ownership of the mime data, so it is not deleted here.
        QApplication::clipboard()->setMimeData(mime);
        return true;
    }
    if (id == openId && item.kind == ShareItem::Kind::file)
        return QDesktopServices::openUrl(item.file) || fail(QStringLiteral("No application opens this file."));
    if (id == emailId && item.kind != ShareItem::Kind::image)
        return QDesktopServices::openUrl(mailtoUrl(item)) || fail(QStringLiteral("No e-mail application is set up."));
    return fail(QStringLiteral("This item cannot be shared that way."));
}
