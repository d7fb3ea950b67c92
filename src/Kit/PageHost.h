#pragma once

#include <QString>

class QWidget;

// The window's tab strip as the pages it hosts see it. A page finds it among
// its parents; the screenshot flow finds it as the main window's content.
class PageHost {
public:
    virtual ~PageHost() = default;

    // Whether the selected plug-in page takes this key itself.
    virtual bool selectedPluginCapturesKey(const QString& keyName) const = 0;
    // Selects the tab with this identifier (TabItem's); false when there is
    // none.
    virtual bool selectPage(const QString& identifier) = 0;
    // The selected tab's page, or null.
    virtual QWidget* selectedPage() const = 0;

    // The host among the widget and its parents, or null.
    static PageHost* of(QWidget* widget);
};
