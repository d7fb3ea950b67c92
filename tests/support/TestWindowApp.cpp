// zx_test_window: another application's window for tests of activation and
// paste-back. One top-level window holding one focused line edit; every
// change of the line edit's text is printed whole on standard output, one
// line each, so a test reads what was typed or pasted into it. With
// --escape-clears, Escape empties the field, so a test sees that Escape
// reached this window.
//
//     zx_test_window [--class <WM_CLASS class>] [--escape-clears] [title]

#include <QApplication>
#include <QCommandLineParser>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

class Field : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    bool escapeClears = false;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (escapeClears && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            clear();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption classOption(QStringLiteral("class"), QStringLiteral("The class part of WM_CLASS."),
                                         QStringLiteral("name"));
    parser.addOption(classOption);
    const QCommandLineOption escapeClearsOption(QStringLiteral("escape-clears"), QStringLiteral("Escape empties the field."));
    parser.addOption(escapeClearsOption);
    parser.addPositionalArgument(QStringLiteral("title"), QStringLiteral("The window title."));
    parser.process(app);
    // Qt's xcb platform takes the class of WM_CLASS from the application
    // name when it makes the first window.
    if (parser.isSet(classOption))
        QApplication::setApplicationName(parser.value(classOption));

    QWidget window;
    window.setWindowTitle(parser.positionalArguments().value(0, QStringLiteral("zx_test_window")));
    auto* layout = new QVBoxLayout(&window);
    auto* field = new Field(&window);
    field->escapeClears = parser.isSet(escapeClearsOption);
    layout->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::fputs(qPrintable(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    window.resize(400, 80);
    window.show();
    field->setFocus();
    return app.exec();
}
