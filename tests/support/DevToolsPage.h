#pragma once

// DevToolsPage: what a page of the running application holds, asked
// through the web engine's remote-debugging port (start the binary with
// QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:<port>).
//
//     DevToolsPage pages(port);
//     QTRY_COMPARE(pages.evaluate("Notes", "document.title"), QStringLiteral("Notes"));

#include "TestWaits.h"

#include <QAbstractSocket>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTest>
#include <QWebSocket>

// The one way to read a page's text from outside the process.
class DevToolsPage {
public:
    explicit DevToolsPage(quint16 port) : m_port(port) {}

    // A loopback port for the binary to open: one the system just handed
    // out and took back (the binary binds it, so it cannot be held here).
    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    // The environment entry that opens the port in the binary.
    static QString environment(quint16 port) { return QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:%1").arg(port); }

    // The text as a JavaScript string literal, for expressions.
    static QString quoted(const QString& text)
    {
        return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    }

    // The value of `expression` in the page titled `title`; empty when the
    // page or the answer is not there (yet).
    QString evaluate(const QString& title, const QString& expression)
    {
        const QString socketUrl = debuggerUrl(title);
        if (socketUrl.isEmpty())
            return {};
        QWebSocket socket;
        QString answer;
        bool answered = false;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value("id").toInt() != 1)
                return;
            const QJsonValue value = message.value("result").toObject().value("result").toObject().value("value");
            answer = value.isString() ? value.toString() : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
            answered = true;
        });
        // A socket the engine refuses or drops ends the wait at once; the
        // bound is only for an engine that takes its time on a busy machine.
        bool gaveUp = false;
        QObject::connect(&socket, &QWebSocket::stateChanged, [&](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                gaveUp = true;
        });
        socket.open(QUrl(socketUrl));
        if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState || gaveUp; },
                             ZX_TRY_TIMEOUT_MS)
            || socket.state() != QAbstractSocket::ConnectedState)
            return {};
        const QJsonObject call{{"id", 1},
                               {"method", "Runtime.evaluate"},
                               {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
        (void)QTest::qWaitFor([&] { return answered || gaveUp; }, ZX_TRY_TIMEOUT_MS);
        socket.close();
        return answer;
    }

private:
    QString debuggerUrl(const QString& title)
    {
        QNetworkReply* reply = m_network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(m_port))));
        const bool finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, ZX_TRY_TIMEOUT_MS);
        const QByteArray body = finished ? reply->readAll() : QByteArray();
        reply->deleteLater();
        for (const QJsonValue& target : QJsonDocument::fromJson(body).array()) {
            const QJsonObject page = target.toObject();
            if (page.value("type").toString() == QLatin1String("page") && page.value("title").toString() == title)
                return page.value("webSocketDebuggerUrl").toString();
        }
        return {};
    }

    quint16 m_port;
    QNetworkAccessManager m_network;
};
