/*
 * Builds small speech models and serves them over loopback HTTP, with scripted failures. Files
 * enter through publish, which stores each body and a manifest under a path key; setFault lays a
 * fault over the same kind of key. A request has the hub prefix stripped, is logged, looked up in
 * both tables and answered with a head, after which send feeds out the body in timed pieces. The
 * pieces are timer driven, so a download needs a running event loop.
 */
#include "FakeModelHub.h"

#include "Platform/PocketSphinxRecognizer.h"
#include "TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <cmath>

namespace {
// Published files, faults and incoming requests meet on this exact form, leading slash included:
// "speech", "en" and "model.lm" give "/speech/en/model.lm". A change here must also suit what
// handleRequest leaves after cutting the prefix.
QString pathOf(const QString& repository, const QString& variant, const QString& name)
{
    return u'/' + repository + u'/' + variant + u'/' + name;
}
} // namespace

FakeModelHub::FakeModelHub(QObject* parent) : QAbstractHttpServer(parent)
{
    // Port 0 lets the system pick a free one, so several hubs can run side by side; listen returns
    // the port chosen, or 0 on failure.
    m_port = listen(QHostAddress::LocalHost, 0);
    Q_ASSERT(m_port != 0);
}

QUrl FakeModelHub::address() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/hub").arg(m_port));
}

QMap<QString, QByteArray> FakeModelHub::speechModel(const QStringList& words)
{
    const auto packaged = PocketSphinxRecognizer::ModelFiles::packaged();
    QMap<QString, QByteArray> files;
    const QDir acoustic(packaged.acousticModelFolder);
    for (const QString& name : acoustic.entryList(QDir::Files))
        files.insert(name, TestFiles::read(acoustic.filePath(name)));

    // Each word with every pronunciation the packaged dictionary knows.
    QSet<QString> wanted;
    // Lower case and a set: "Hello" and "hello" become one entry, which keeps the counts below
    // right.
    for (const QString& word : words)
        wanted.insert(word.toLower());
    QByteArray dictionary;
    for (const QByteArray& line : TestFiles::read(packaged.dictionaryPath).split('\n')) {
        // Further pronunciations carry a number in brackets: "read(2) R EH D" gives the head
        // "read(2)", cut to "read", so the line is kept along with the plain "read" one.
        QByteArray head = line.left(line.indexOf(' '));
        if (const qsizetype paren = head.indexOf('('); paren > 0)
            head.truncate(paren);
        if (wanted.contains(QString::fromUtf8(head)))
            dictionary += line + '\n';
    }
    files.insert(QStringLiteral("model.dict"), dictionary);

    // Every word alike likely: enough for a sentence made of them.
    QByteArray lm = "\\data\\\nngram 1=" + QByteArray::number(wanted.size() + 2) + "\n\n\\1-grams:\n";
    // The share is split over the words and </s>, while the header count above also includes <s>.
    // Three words give "ngram 1=5" and -log10(4), written as -0.6021.
    const QByteArray probability = QByteArray::number(-std::log10(double(wanted.size() + 1)), 'f', 4);
    lm += "-99.0000 <s>\n" + probability + " </s>\n";
    // A set has no fixed order; sorting makes the same words give the same bytes, and so the same
    // hash in the manifest.
    QStringList sorted(wanted.begin(), wanted.end());
    sorted.sort();
    for (const QString& word : sorted)
        lm += probability + ' ' + word.toUtf8() + '\n';
    lm += "\n\\end\\\n";
    files.insert(QStringLiteral("model.lm"), lm);
    return files;
}

void FakeModelHub::publish(const QString& repository, const QString& variant, const QMap<QString, QByteArray>& files,
                           const QString& engine)
{
    QJsonArray list;
    for (auto it = files.begin(); it != files.end(); ++it) {
        list.append(QJsonObject{{QStringLiteral("name"), it.key()},
                                {QStringLiteral("size"), double(it.value().size())},
                                {QStringLiteral("sha256"), QString::fromLatin1(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex())}});
        m_files.insert(pathOf(repository, variant, it.key()), it.value());
    }
    const QJsonObject manifest{{QStringLiteral("engine"), engine}, {QStringLiteral("files"), list}};
    // Stored after the files, so it replaces an entry of `files` that is itself named
    // "manifest.json".
    m_files.insert(pathOf(repository, variant, QStringLiteral("manifest.json")), QJsonDocument(manifest).toJson());
}

QByteArray FakeModelHub::manifest(const QString& repository, const QString& variant) const
{
    // Reads the published bytes, so a fault set on the manifest does not show here; the result is
    // empty if nothing was published there.
    return m_files.value(pathOf(repository, variant, QStringLiteral("manifest.json")));
}

void FakeModelHub::setFault(const QString& repository, const QString& variant, const QString& name, const Fault& fault)
{
    m_faults.insert(pathOf(repository, variant, name), fault);
}

bool FakeModelHub::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QString path = request.url().path();
    const QString prefix = address().path();
    // The added slash keeps a path such as "/hubs/x" from matching "/hub". Requests refused here
    // are not logged in m_requested.
    if (!path.startsWith(prefix + u'/')) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return true;
    }
    path = path.mid(prefix.size());
    m_requested << path;
    // A path without a fault yields a default one: status 200, no replacement body, no stall.
    const Fault fault = m_faults.value(path);
    QByteArray body = fault.body.value_or(m_files.value(path));
    int status = fault.status;
    // An unpublished path answers 404 whatever status its fault names, unless the fault brings its
    // own body.
    if (!m_files.contains(path) && !fault.body) {
        status = 404;
        body = "no such model file";
    }
    const QByteArray reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    // The length announced is that of the whole body even when a stall is set, so the client goes
    // on waiting for the rest.
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n");
    send(socket, body, fault.stallAfter.value_or(body.size()));
    return true;
}

void FakeModelHub::send(QTcpSocket* socket, QByteArray body, qint64 limit)
{
    // With the default chunk size, a body of 1,200,000 bytes goes out as 524,288, 524,288 and
    // 151,424. A stall after 600,000 sends 524,288, then 75,712, then nothing more.
    const qint64 count = std::min<qint64>({qint64(chunkBytes), qint64(body.size()), limit});
    if (count > 0)
        socket->write(body.left(count));
    body.remove(0, count);
    limit -= count;
    if (body.isEmpty() || limit <= 0)
        return; // all sent, or a stall: the connection stays open and silent
    // The client may hang up between chunks, hence the guarded pointer and the state check. With
    // `this` as context, a pending chunk is dropped when the hub is destroyed.
    QTimer::singleShot(chunkIntervalMs, this, [this, socket = QPointer<QTcpSocket>(socket), body, limit] {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            send(socket, body, limit);
    });
}

void FakeModelHub::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // handleRequest returns true on each of its paths, so no request is passed on to this handler.
    Q_UNUSED(request);
    Q_UNUSED(socket);
}
