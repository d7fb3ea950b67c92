#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QMenu;

// The application's item in the desktop's tray: a small glyph (rendered
// from a title text) with a menu that opens on a click. Where the desktop
// has no tray the item and its menu still exist, unseen.
class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    void setTitle(const QString& title);
    QString title() const;
    // Not owned.
    void setMenu(QMenu* menu);
    QMenu* menu() const;
    // Whether a tray shows the item.
    bool isVisibleInTray() const;
    // What a click on the item does: opens the menu at the pointer, or
    // reports clicked() when there is no menu.
    void performClick();

signals:
    // A click on the item that did not open a menu (no menu set).
    void clicked();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
