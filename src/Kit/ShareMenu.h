#pragma once

#include "Kit/ShareServiceProvider.h"

#include <QMenu>

// The sharing picker: "Save As..." first when offered, then the provider's
// services for the item. Choosing a service runs it through the provider.
// Exactly one of saveAsChosen, serviceFinished or dismissed follows a popup.
class ShareMenu : public QMenu {
    Q_OBJECT
public:
    // `provider` must outlive the menu.
    ShareMenu(ShareServiceProvider& provider, const ShareItem& item, bool offerSaveAs, QWidget* parent = nullptr);

    // Opens below the anchor's bounds without blocking.
    void popupBelow(QWidget* anchor);

    static inline const QString saveAsTitle = QStringLiteral("Save As...");

signals:
    void saveAsChosen();
    void serviceFinished(const QString& id, bool ok, const QString& error);
    // Closed without a choice.
    void dismissed();

private:
    ShareServiceProvider& m_provider;
    ShareItem m_item;
    bool m_chosen = false;
};
