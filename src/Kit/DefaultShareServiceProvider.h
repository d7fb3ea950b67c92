#pragma once

#include "Kit/ShareServiceProvider.h"

// The desktop's own ways of passing an item on: Copy (to the clipboard),
// Open (a file with its default application) and E-mail (a mailto: link
// with the text as its body, or the file's path for a file).
class DefaultShareServiceProvider : public ShareServiceProvider {
public:
    QList<Service> servicesFor(const ShareItem& item) const override;
    bool perform(const QString& id, const ShareItem& item, QString* error) override;

    static inline const QString copyId = QStringLiteral("copy");
    static inline const QString openId = QStringLiteral("open");
    static inline const QString emailId = QStringLiteral("email");

    // The mailto: link for an item.
    static QUrl mailtoUrl(const ShareItem& item);
};
