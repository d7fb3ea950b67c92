#include "Platform/CaretBlink.h"
#include "Platform/TerminationSignals.h"
#include "Platform/WebHost.h"
#include "Shell/AppDelegate.h"

#include <QApplication>

int main(int argc, char** argv)
{
    WebHost::prepareProcess(argc, argv);
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Zephraxis"));
    app.setApplicationVersion(QStringLiteral(ZX_VERSION));
    // A menu-bar style application keeps running without windows.
    app.setQuitOnLastWindowClosed(false);
    TerminationSignals::install();
    // An idle window repaints nothing: carets stop blinking after a while.
    CaretBlink caretBlink;

    AppDelegate delegate;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
