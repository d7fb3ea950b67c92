#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

// One tab of the main window: its stable identifier, the button's title and
// the page it shows. The list order is the order of the buttons on screen.
struct TabItem {
    static inline const QString clipboardIdentifier = QStringLiteral("clipboard");
    static inline const QString imagesIdentifier = QStringLiteral("images");
    static inline const QString voiceIdentifier = QStringLiteral("voice");
    static inline const QString newTabIdentifier = QStringLiteral("new");
    static inline const QString pluginPrefix = QStringLiteral("plugin-");

    TabItem() = default;
    TabItem(QString identifier, QString title, QWidget* viewController, int originalIndex, bool isPlaceholder = false);

    static QString pluginIdentifier(const QString& pluginId) { return pluginPrefix + pluginId; }

    QString identifier;
    QString title;
    bool isSelected = false;
    // Only the "+" tab, which is always last.
    bool isPlaceholder = false;
    // The page; the controller owns it, the item only points at it.
    QPointer<QWidget> viewController;
    // The position the tab had when it was made.
    int originalIndex = 0;
};
