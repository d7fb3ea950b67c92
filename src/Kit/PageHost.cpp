/*
 * Climbs the parent chain, starting at the widget itself; dynamic_cast crosses from QWidget to the
 * unrelated PageHost interface.
 */
#include "PageHost.h"

#include <QWidget>

PageHost* PageHost::of(QWidget* widget)
{
    for (; widget; widget = widget->parentWidget()) {
        if (auto* host = dynamic_cast<PageHost*>(widget))
            return host;
    }
    return nullptr;
}
