#include "WindowLevel.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

namespace {
// Placeholder until the X11 mapping lands: keeps the numbers only.
class KeptWindowLevel final : public WindowLevel {
public:
    int level(const QWidget* window) const override { return window ? window->property("zxWindowLevel").toInt() : normal; }
    void setLevel(QWidget* window, int level) override
    {
        if (window)
            window->setProperty("zxWindowLevel", level);
    }
    void setOnAllWorkspaces(QWidget*, bool) override {}
};

WindowLevel* installed = nullptr;
} // namespace

WindowLevel& WindowLevel::shared()
{
    static KeptWindowLevel kept;
    return installed ? *installed : kept;
}

void WindowLevel::install(WindowLevel* windowLevel)
{
    installed = windowLevel;
}
