#include "KeyableWindow.h"

#include "Logging/Logger.h"
#include "Platform/X11Connection.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QtQuickWidgets/QQuickWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {
QString describeFirstResponder(const QWidget* widget)
{
    if (!widget)
        return QStringLiteral("none");
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QStringLiteral(" \"%1\"").arg(widget->objectName());
    return text;
}

bool isTextView(const QWidget* widget)
{
    return qobject_cast<const QTextEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget);
}

bool isReturn(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// Whether a compositing manager runs on the default screen of the display.
bool compositorRunning()
{
    return X11Connection::selectionOwner(X11Connection::atom("_NET_WM_CM_S0")) != 0;
}
} // namespace

KeyableWindow::KeyableWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_drag(QApplication::startDragDistance())
{
    // The window keeps the light look whatever the desktop's theme.
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Text, Qt::black);
    setPalette(light);
    setAutoFillBackground(false);
    setMouseTracking(true);

    // Which window took over is known only once the activation has
    // settled; it is looked at on every change, since the focus can go from
    // an alert of ours to another application without this window hearing.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &KeyableWindow::checkResignedMain, Qt::QueuedConnection);

    m_rounded = compositorRunning();
    if (m_rounded)
        setAttribute(Qt::WA_TranslucentBackground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setContentWidget(new QWidget(this));

    // Web views draw through the GPU, and the top-level holding one must
    // have a surface for that. Qt picks the surface as it makes the native
    // window, from the widgets inside it then: a first web view added later
    // would make it destroy and remake the native window, which vanishes
    // for seconds and comes back as a new window. This never-shown child
    // asks for the web views' surface from the start; nothing draws in it.
    auto* surfaceHolder = new QQuickWidget(this);
    surfaceHolder->setObjectName(QStringLiteral("surfaceHolder"));
    surfaceHolder->setAttribute(Qt::WA_DontShowOnScreen);
    surfaceHolder->hide();

    // Return is seen before the focused widget gets it, as the window's
    // key-equivalent pass; it is never consumed here.
    QPointer<KeyableWindow> self(this);
    m_returnMonitor = KeyMonitorRegistry::shared().addLocalMonitor([self](QKeyEvent* event) {
        if (!self || !isReturn(event) || QApplication::activeWindow() != self)
            return false;
        QWidget* focus = QApplication::focusWidget();
        LOG("KeyableWindow.performKeyEquivalent: Enter key pressed, firstResponder: " + describeFirstResponder(focus));
        if (isTextView(focus))
            LOG("First responder is NSTextView, letting it handle Enter");
        return false;
    });
}

KeyableWindow::~KeyableWindow()
{
    KeyMonitorRegistry::shared().removeMonitor(m_returnMonitor);
}

void KeyableWindow::setContentWidget(QWidget* content)
{
    delete m_content;
    m_content = content;
    layout()->addWidget(content);
}

bool KeyableWindow::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::Hide)
        m_awaitingActivation = false;
    if (event->type() == QEvent::WindowActivate && !m_isMain) {
        m_isMain = true;
        emit didBecomeMain();
    }
    return QWidget::event(event);
}

void KeyableWindow::checkResignedMain()
{
    if (!m_isMain || m_awaitingActivation)
        return;
    QWidget* active = QApplication::activeWindow();
    if (active == this)
        return;
    // An alert, panel or popup of ours takes the keys but leaves the
    // window main, as long as it stays up.
    if (active && active->windowType() != Qt::Window)
        return;
    if (QApplication::activePopupWidget())
        return;
    m_isMain = false;
    if (isVisible())
        emit didResignMain();
}

void KeyableWindow::keyPressEvent(QKeyEvent* event)
{
    if (isReturn(event))
        LOG("KeyableWindow.keyDown: Enter key pressed, firstResponder: " + describeFirstResponder(QApplication::focusWidget()));
    if (event->key() == Qt::Key_Escape) {
        LOG("KeyableWindow.cancelOperation called");
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KeyableWindow::mousePressEvent(QMouseEvent* event)
{
    // A press that no child took lands on the background: dragged from
    // there, the window moves, as by its title bar. A click alone does not.
    if (event->button() == Qt::LeftButton) {
        m_drag.press(event->globalPosition().toPoint());
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void KeyableWindow::mouseMoveEvent(QMouseEvent* event)
{
    // The window manager moves the window from here on, until the button
    // comes up. It holds the keyboard meanwhile and hands it back when the
    // move ends: that loss is not the user leaving the window.
    if (m_drag.move(event->globalPosition().toPoint(), event->buttons()) && windowHandle() &&
        windowHandle()->startSystemMove()) {
        awaitActivation();
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void KeyableWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_drag.release();
    QWidget::mouseReleaseEvent(event);
}

void KeyableWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    emit didResize();
}

void KeyableWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!m_rounded) {
        painter.fillRect(rect(), Qt::white);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(path, Qt::white);
}
