// zx_colour_window: a window of four solid colours at a fixed place on the
// screen, outside the window manager's hands, for tests that read the
// screen: red top left, green top right, blue bottom left, yellow bottom
// right.
//
//     zx_colour_window <x> <y> <width> <height>

#include <QApplication>
#include <QPainter>
#include <QStringList>
#include <QWidget>

namespace {
class ColourWindow : public QWidget {
public:
    ColourWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const int w = width() / 2;
        const int h = height() / 2;
        painter.fillRect(0, 0, w, h, Qt::red);
        painter.fillRect(w, 0, width() - w, h, Qt::green);
        painter.fillRect(0, h, w, height() - h, Qt::blue);
        painter.fillRect(w, h, width() - w, height() - h, Qt::yellow);
    }
};
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5)
        return 2;
    ColourWindow window;
    window.setGeometry(arguments[1].toInt(), arguments[2].toInt(), arguments[3].toInt(), arguments[4].toInt());
    window.show();
    return app.exec();
}
