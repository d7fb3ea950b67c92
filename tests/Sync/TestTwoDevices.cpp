#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "Platform/Base64.h"
#include "SyncDevice.h"
#include "TestMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <memory>

// Two devices of one account, each a driver process with its own home,
// database, device id and in-memory keychain, against the fake service on
// loopback: what one device does reaches the other through the relay, and
// the relay's record holds nothing in the clear.
namespace {

const QString kUser = QStringLiteral("ada");
const QString kPassword = QStringLiteral("s3cret");
constexpr qint64 kUserID = 42;
const QByteArray kSalt = QByteArrayLiteral("0123456789abcdef");

bool okOf(const QJsonObject& answer)
{
    return answer.value(QStringLiteral("ok")).toBool();
}

QString describe(const QJsonObject& answer)
{
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

} // namespace

class TestTwoDevices : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<SyncDevice> m_a;
    std::unique_ptr<SyncDevice> m_b;
    QTemporaryDir m_files;
    QString m_failure;

    // The account: its login answers the service's token pair, its salt
    // call (guarded by that token) the salt every device derives the key
    // with; key version 1.
    void serveAccount()
    {
        m_service->issueTokens(kUserID);
        m_service->setJSON(QStringLiteral("/api/auth/login/"),
                           QJsonDocument(QJsonObject{{"access", m_service->accessToken()},
                                                     {"refresh", m_service->refreshTokenValue()}})
                               .toJson());
        m_service->setJSON(QStringLiteral("/api/auth/e2ee-salt/"),
                           QJsonDocument(QJsonObject{{"salt", Base64::encode(kSalt)}})
                               .toJson());
        m_service->requireToken(QStringLiteral("/api/auth/e2ee-salt/"));
    }

    // Both devices started, signed in, and (when asked) syncing, with the
    // engine's intervals given as (member, value). On failure, `m_failure`
    // says what went wrong.
    bool bringUp(bool startEngines, const QList<QPair<QString, double>>& intervals = {})
    {
        for (SyncDevice* device : {m_a.get(), m_b.get()}) {
            QStringList commands{QStringLiteral("signin %1 %2").arg(kUser, kPassword)};
            for (const auto& [member, value] : intervals)
                commands << QStringLiteral("set %1 %2").arg(member).arg(value);
            if (startEngines)
                commands << QStringLiteral("start");
            if (!device->start(m_service->baseURL())) {
                m_failure = device->lastError();
                return false;
            }
            for (const QString& command : commands) {
                const QJsonObject answer = device->send(command);
                if (!okOf(answer)) {
                    m_failure = command + QStringLiteral(": ") + describe(answer);
                    return false;
                }
            }
        }
        return true;
    }

    // A command that stores an item on A, then a push on A and a pull on
    // B: the id of the row A stored; empty (and `m_failure` set) when a
    // step failed.
    QString sendFromA(const QString& command)
    {
        QString id;
        for (const QString& step : {command, QStringLiteral("push"), QStringLiteral("pull")}) {
            SyncDevice& device = step == QLatin1String("pull") ? *m_b : *m_a;
            const QJsonObject answer = device.send(step);
            if (!okOf(answer)) {
                m_failure = step + QStringLiteral(": ") + describe(answer);
                return {};
            }
            if (step == command)
                id = answer.value(QStringLiteral("id")).toString();
        }
        return id;
    }

    // Pushes on `from`, pulls on `to`, and waits until the row on `to`
    // shows `key` as `value`.
    static bool reaches(SyncDevice& from, SyncDevice& to, const QString& id, const QString& key,
                        const QJsonValue& value)
    {
        if (!okOf(from.send(QStringLiteral("push"))))
            return false;
        return QTest::qWaitFor(
            [&] {
                if (!okOf(to.send(QStringLiteral("pull"))))
                    return false;
                const auto row = to.row(id);
                return row && row->value(key) == value;
            },
            SyncDevice::answerTimeoutMs);
    }
    bool reachesB(const QString& id, const QString& key, const QJsonValue& value)
    {
        return reaches(*m_a, *m_b, id, key, value);
    }

    // Waits until the device's "state" answer shows `key` as `value`.
    static bool reportsState(SyncDevice& device, const QString& key, const QJsonValue& value)
    {
        return QTest::qWaitFor(
            [&] { return device.send(QStringLiteral("state")).value(key) == value; }, SyncDevice::answerTimeoutMs);
    }

    // Opens, with python3-cryptography and the key derived in Python from
    // the account's password and salt, a sealed text ("e2ee:v1:" and the
    // base64 of nonce, ciphertext and tag) and a blob (the same box as
    // bytes): the text, then the SHA-256 of the blob's bytes in hex.
    QStringList pythonOpened(const QString& sealedText, const QByteArray& blob)
    {
        static const char script[] = R"(import base64, hashlib, hmac, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
password, salt, text = sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), sys.argv[3]
material = hashlib.pbkdf2_hmac("sha256", password, salt, 600000, 32)
prk = hmac.new(b"\0" * 32, material, hashlib.sha256).digest()
key = AESGCM(hmac.new(prk, b"zephraxis-dek-v1" + b"\x01", hashlib.sha256).digest())
def opened(box):
    return key.decrypt(box[:12], box[12:], None)
assert text.startswith("e2ee:v1:")
print(opened(base64.b64decode(text[len("e2ee:v1:"):])).decode())
print(hashlib.sha256(opened(open(sys.argv[4], "rb").read())).hexdigest())
)";
        const QString blobPath = fixture(QStringLiteral("relay-blob.bin"), blob);
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), kPassword,
                                                 QString::fromLatin1(kSalt.toHex()), sealedText, blobPath});
        if (!python.waitForFinished(SyncDevice::answerTimeoutMs))
            return {QStringLiteral("python3 did not finish")};
        return QString::fromUtf8(python.readAll()).trimmed().split(u'\n');
    }

    // A's new random key (version 2), taken to B by its recovery code.
    bool moveKeyFromAToB()
    {
        const QJsonObject made = m_a->send(QStringLiteral("newkey"));
        const QString code = made.value(QStringLiteral("recoveryCode")).toString();
        return okOf(made) && !code.isEmpty() && okOf(m_b->send(QStringLiteral("recover ") + code));
    }

    QString fixture(const QString& name, const QByteArray& bytes)
    {
        QFile file(m_files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return file.fileName();
    }

    // A small image whose pixels are this test's alone.
    QString imageFixture()
    {
        QImage image(8, 8, QImage::Format_RGB32);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                image.setPixel(x, y, qRgb(17 * x, 29 * y, 201));
        const QString path = m_files.filePath(QStringLiteral("copied.png"));
        return image.save(path) ? path : QString();
    }

    // Every envelope body and blob the relay holds and every channel frame
    // a device sent, as stored bytes.
    QList<QByteArray> relayRecord() const
    {
        QList<QByteArray> record;
        for (const FakeServiceChannel::Message& message : m_service->channel().messages())
            record << message.text;
        for (const FakeService::MailboxEnvelopeRecord& envelope : m_service->mailboxEnvelopes()) {
            record << QJsonDocument(envelope.body).toJson(QJsonDocument::Compact);
            if (const auto blob = m_service->mailboxBlob(envelope.body.value(QStringLiteral("id")).toString()))
                record << *blob;
        }
        return record;
    }

private slots:
    void init()
    {
        QVERIFY(m_files.isValid());
        m_service = std::make_unique<FakeService>();
        serveAccount();
        m_a = std::make_unique<SyncDevice>(QStringLiteral("device-a"));
        m_b = std::make_unique<SyncDevice>(QStringLiteral("device-b"));
    }
    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        m_service.reset();
    }

    // Each device signs in to the one account with its own id, keeps its
    // own database, and stores what is copied on it; both quit cleanly.
    void devicesSignInAndKeepTheirOwnStores()
    {
        QVERIFY2(bringUp(false), qPrintable(m_failure));
        for (SyncDevice* device : {m_a.get(), m_b.get()}) {
            const QJsonObject state = device->send(QStringLiteral("state"));
            QVERIFY2(okOf(state), qPrintable(describe(state)));
            QCOMPARE(state.value(QStringLiteral("deviceId")).toString(), device->deviceId());
            QCOMPARE(state.value(QStringLiteral("signedIn")).toBool(), true);
            // The key derived from the password at sign-in seals from now on.
            QCOMPARE(state.value(QStringLiteral("encrypted")).toBool(), true);
            QCOMPARE(state.value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
            QVERIFY(!QDir(device->home() + QStringLiteral("/data/Quarvelline"))
                         .entryList({QStringLiteral("*.sqlite")}, QDir::Files)
                         .isEmpty());
        }
        QCOMPARE(m_service->requests(QStringLiteral("/api/auth/login/")).size(), 2);

        const QJsonObject copied = m_a->send(QStringLiteral("copy Hello from A"));
        QVERIFY2(okOf(copied), qPrintable(describe(copied)));
        const QString id = copied.value(QStringLiteral("id")).toString();
        QVERIFY(!id.isEmpty());
        const auto row = m_a->row(id);
        QVERIFY(row);
        QCOMPARE(row->value(QStringLiteral("content")).toString(), QStringLiteral("Hello from A"));
        QCOMPARE(row->value(QStringLiteral("type")).toString(), QStringLiteral("text"));
        QCOMPARE(row->value(QStringLiteral("sourceDevice")).toString(), m_a->deviceId());
        QCOMPARE(row->value(QStringLiteral("isDeleted")).toBool(), false);
        QVERIFY(!m_b->row(id));

        QVERIFY(m_a->quit());
        QVERIFY(m_b->quit());
    }

    // The commands a propagation case starts from change the device's own
    // rows as the user's actions do: files stored, delete and undelete
    // recorded, a lock with its hash that takes the password.
    void commandsChangeTheDeviceOwnRows()
    {
        QVERIFY2(m_a->start(m_service->baseURL()), qPrintable(m_a->lastError()));
        const QJsonObject image = m_a->send(QStringLiteral("image ") + imageFixture());
        QVERIFY2(okOf(image), qPrintable(describe(image)));
        const QJsonObject recording =
            m_a->send(QStringLiteral("recording ") + fixture(QStringLiteral("memo.m4a"), QByteArray(4096, '\x5a')));
        QVERIFY2(okOf(recording), qPrintable(describe(recording)));
        for (const auto& [answer, type] : {std::pair{image, QStringLiteral("image")},
                                           std::pair{recording, QStringLiteral("recording")}}) {
            const auto row = m_a->row(answer.value(QStringLiteral("id")).toString());
            QVERIFY2(row, qPrintable(describe(answer)));
            QCOMPARE(row->value(QStringLiteral("type")).toString(), type);
            QCOMPARE(row->value(QStringLiteral("fileExists")).toBool(), true);
            QCOMPARE(row->value(QStringLiteral("synced")).toBool(), false);
        }

        const QString id = m_a->send(QStringLiteral("copy to lock and drop")).value(QStringLiteral("id")).toString();
        QVERIFY(!id.isEmpty());
        QVERIFY(okOf(m_a->send(QStringLiteral("lock %1 hunter2").arg(id))));
        QCOMPARE(m_a->row(id)->value(QStringLiteral("isLocked")).toBool(), true);
        QVERIFY(!m_a->row(id)->value(QStringLiteral("passwordHash")).toString().isEmpty());
        QCOMPARE(m_a->send(QStringLiteral("checkpassword %1 hunter2").arg(id)).value(QStringLiteral("accepted")), true);
        QCOMPARE(m_a->send(QStringLiteral("checkpassword %1 wrong").arg(id)).value(QStringLiteral("accepted")), false);

        QVERIFY(okOf(m_a->send(QStringLiteral("delete ") + id)));
        QCOMPARE(m_a->row(id)->value(QStringLiteral("isDeleted")).toBool(), true);
        QVERIFY(okOf(m_a->send(QStringLiteral("undelete ") + id)));
        QCOMPARE(m_a->row(id)->value(QStringLiteral("isDeleted")).toBool(), false);
        QVERIFY(m_a->quit());
    }

    // What the driver cannot do says so, and the device keeps answering.
    void badCommandsAreRefused_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("unknown") << QStringLiteral("teleport");
        QTest::newRow("delete of no item") << QStringLiteral("delete 00000000-0000-0000-0000-000000000001");
        QTest::newRow("image not an image") << QStringLiteral("image /nonexistent.png");
        QTest::newRow("signin without password") << QStringLiteral("signin ada");
        QTest::newRow("set of no interval") << QStringLiteral("set pollDelay 1");
        QTest::newRow("set to no number") << QStringLiteral("set pollTimeScale fast");
    }
    void badCommandsAreRefused()
    {
        QFETCH(QString, command);
        QVERIFY2(m_a->start(m_service->baseURL()), qPrintable(m_a->lastError()));
        const QJsonObject answer = m_a->send(command);
        QCOMPARE(okOf(answer), false);
        QVERIFY(!answer.value(QStringLiteral("error")).toString().isEmpty());
        QVERIFY(okOf(m_a->send(QStringLiteral("state"))));
    }

    // A random key at version 2 made on A reaches B by its recovery code
    // alone; a code that is no key is refused and changes nothing.
    void aRecoveryCodeMovesTheKey()
    {
        QVERIFY2(bringUp(false), qPrintable(m_failure));
        QCOMPARE(m_b->send(QStringLiteral("recover not-a-key")).value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(m_b->send(QStringLiteral("state")).value(QStringLiteral("keyVersion")).toInteger(), 1);
        QVERIFY(moveKeyFromAToB());
        for (SyncDevice* device : {m_a.get(), m_b.get()}) {
            const QJsonObject state = device->send(QStringLiteral("state"));
            QCOMPARE(state.value(QStringLiteral("keyVersion")).toInteger(), 2);
            QCOMPARE(state.value(QStringLiteral("encrypted")).toBool(), true);
        }
    }

    void itemsReachTheOtherDeviceWithTheirFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("movedKey");
        for (const bool movedKey : {false, true}) {
            const char* key = movedKey ? "key version 2 by recovery code" : "key version 1";
            for (const char* kind : {"text", "image", "recording"})
                QTest::addRow("%s, %s", kind, key) << QString::fromLatin1(kind) << movedKey;
        }
    }
    void itemsReachTheOtherDeviceWithTheirFiles()
    {
        QFETCH(QString, kind);
        QFETCH(bool, movedKey);
        QVERIFY2(bringUp(true), qPrintable(m_failure));
        if (movedKey)
            QVERIFY(moveKeyFromAToB());
        QString command = QStringLiteral("copy A text for B");
        if (kind == QLatin1String("image"))
            command = QStringLiteral("image ") + imageFixture();
        else if (kind == QLatin1String("recording"))
            command = QStringLiteral("recording ") + fixture(QStringLiteral("memo.m4a"), QByteArray(4096, '\x5a'));
        const QString id = sendFromA(command);
        QVERIFY2(!id.isEmpty(), qPrintable(m_failure));
        const bool media = kind != QLatin1String("text");
        QVERIFY(reachesB(id, media ? QStringLiteral("fileExists") : QStringLiteral("content"),
                         media ? QJsonValue(true) : QJsonValue(QStringLiteral("A text for B"))));
        const auto row = m_b->row(id);
        QCOMPARE(row->value(QStringLiteral("type")), m_a->row(id)->value(QStringLiteral("type")));
        QCOMPARE(row->value(QStringLiteral("sourceDevice")).toString(), m_a->deviceId());
    }

    void deleteAndUndeletePropagate()
    {
        QVERIFY2(bringUp(true), qPrintable(m_failure));
        const QString id = sendFromA(QStringLiteral("copy soon gone"));
        QVERIFY2(!id.isEmpty(), qPrintable(m_failure));
        QVERIFY(reachesB(id, QStringLiteral("isDeleted"), false));

        QVERIFY(okOf(m_a->send(QStringLiteral("delete ") + id)));
        QVERIFY(reachesB(id, QStringLiteral("isDeleted"), true));
        QVERIFY(okOf(m_a->send(QStringLiteral("undelete ") + id)));
        QVERIFY(reachesB(id, QStringLiteral("isDeleted"), false));
    }

    void lockReachesTheOtherDeviceWithItsPassword()
    {
        QVERIFY2(bringUp(true), qPrintable(m_failure));
        const QString id = sendFromA(QStringLiteral("copy a secret note"));
        QVERIFY2(!id.isEmpty(), qPrintable(m_failure));
        QVERIFY(reachesB(id, QStringLiteral("isLocked"), false));

        QVERIFY(okOf(m_a->send(QStringLiteral("lock %1 hunter2").arg(id))));
        const QJsonValue hash = m_a->row(id)->value(QStringLiteral("passwordHash"));
        QVERIFY(!hash.toString().isEmpty());
        QVERIFY(reachesB(id, QStringLiteral("isLocked"), true));
        QCOMPARE(m_b->row(id)->value(QStringLiteral("passwordHash")), hash);
        QCOMPARE(m_b->send(QStringLiteral("checkpassword %1 hunter2").arg(id)).value(QStringLiteral("accepted")), true);
        QCOMPARE(m_b->send(QStringLiteral("checkpassword %1 wrong").arg(id)).value(QStringLiteral("accepted")), false);
    }

    // With the account's key held, neither a body nor a blob on the relay
    // holds the copied text, the image's bytes, the recording's bytes or
    // the lock's hash; B still opens all of them.
    void theRelayHoldsNothingInTheClear()
    {
        QVERIFY2(bringUp(true), qPrintable(m_failure));
        QCOMPARE(m_a->send(QStringLiteral("state")).value(QStringLiteral("encrypted")).toBool(), true);
        const QString marker = QStringLiteral("zx-marker-7f3c1e");
        const QString imagePath = imageFixture();
        QFile image(imagePath);
        QVERIFY(image.open(QIODevice::ReadOnly));
        const QByteArray imageBytes = image.readAll();
        const QByteArray audio = QByteArray("zx-audio-marker-").repeated(64);

        const QString textId = sendFromA(QStringLiteral("copy ") + marker);
        const QString imageId = sendFromA(QStringLiteral("image ") + imagePath);
        const QString audioId = sendFromA(QStringLiteral("recording ") + fixture(QStringLiteral("memo.m4a"), audio));
        QVERIFY2(!textId.isEmpty() && !imageId.isEmpty() && !audioId.isEmpty(), qPrintable(m_failure));
        QVERIFY(reachesB(textId, QStringLiteral("content"), marker));
        QVERIFY(reachesB(imageId, QStringLiteral("fileExists"), true));
        QVERIFY(reachesB(audioId, QStringLiteral("fileExists"), true));
        QVERIFY(okOf(m_a->send(QStringLiteral("lock %1 hunter2").arg(textId))));
        const QString hash = m_a->row(textId)->value(QStringLiteral("passwordHash")).toString();
        QVERIFY(reachesB(textId, QStringLiteral("isLocked"), true));

        // Python's own derivation and AES-GCM open the text's envelope and
        // the image's blob with the account's password key.
        const auto envelopeOf = [this](const QString& id) {
            for (const FakeService::MailboxEnvelopeRecord& envelope : m_service->mailboxEnvelopes()) {
                const QJsonObject payload = envelope.body.value(QStringLiteral("payload")).toObject();
                if (envelope.body.value(QStringLiteral("kind")).toString() == QLatin1String("event_upsert")
                    && payload.value(QStringLiteral("id")).toString().compare(id, Qt::CaseInsensitive) == 0)
                    return envelope.body;
            }
            return QJsonObject();
        };
        const QJsonObject textEnvelope = envelopeOf(textId);
        const std::optional<QByteArray> imageBlob =
            m_service->mailboxBlob(envelopeOf(imageId).value(QStringLiteral("id")).toString());
        QVERIFY(!textEnvelope.isEmpty() && imageBlob);
        const QString sealedText =
            textEnvelope.value(QStringLiteral("payload")).toObject().value(QStringLiteral("content")).toString();
        // The blob carries the image as A stored it (the history keeps its
        // own encoding of a copied image).
        QFile storedImage(m_a->row(imageId)->value(QStringLiteral("contentPath")).toString());
        QVERIFY(storedImage.open(QIODevice::ReadOnly));
        const QByteArray storedBytes = storedImage.readAll();
        QCOMPARE(pythonOpened(sealedText, *imageBlob),
                 QStringList({marker, QString::fromLatin1(
                                          QCryptographicHash::hash(storedBytes, QCryptographicHash::Sha256).toHex())}));

        const QList<QByteArray> record = relayRecord();
        QVERIFY(!record.isEmpty());
        const QList<QByteArray> secrets{marker.toUtf8(), imageBytes, imageBytes.toBase64(),
                                        QCryptographicHash::hash(imageBytes, QCryptographicHash::Sha256).toHex(),
                                        storedBytes, storedBytes.toBase64(),
                                        audio, audio.toBase64(), hash.toUtf8()};
        for (const QByteArray& stored : record)
            for (const QByteArray& secret : secrets)
                QVERIFY2(!stored.contains(secret), stored.left(200).constData());
    }

    // The channel dropped and refused a while: both devices lose their join
    // and keep polling, come back when it opens again, prove who they are
    // and join each topic once per connection; changes made meanwhile
    // arrive both ways.
    void aDroppedChannelHealsAndChangesArriveBothWays()
    {
        QVERIFY2(bringUp(true, {{QStringLiteral("pollTimeScale"), 0.001}}), qPrintable(m_failure));
        FakeServiceChannel& channel = m_service->channel();
        const QString confirmed = QStringLiteral("identityConfirmed");
        for (SyncDevice* device : {m_a.get(), m_b.get()}) {
            QVERIFY(reportsState(*device, QStringLiteral("state"), QStringLiteral("connected")));
            QVERIFY(reportsState(*device, confirmed, true));
        }
        const int connectionsBefore = channel.connectionCount();

        channel.setRefusedStatus(503);
        channel.drop();
        QVERIFY(reportsState(*m_a, confirmed, false));
        QVERIFY(reportsState(*m_b, confirmed, false));
        const QString fromA = m_a->send(QStringLiteral("copy made on A while offline")).value(QStringLiteral("id")).toString();
        const QString fromB = m_b->send(QStringLiteral("copy made on B while offline")).value(QStringLiteral("id")).toString();
        QVERIFY(!fromA.isEmpty() && !fromB.isEmpty());

        channel.setRefusedStatus(0);
        QVERIFY(reportsState(*m_a, confirmed, true));
        QVERIFY(reportsState(*m_b, confirmed, true));
        QVERIFY(channel.connectionCount() >= connectionsBefore + 2);
        QHash<QPair<int, QString>, int> joins;
        for (const FakeServiceChannel::Message& message : channel.messages()) {
            const QJsonArray frame = message.frame();
            if (frame.at(3).toString() == QLatin1String("phx_join"))
                ++joins[{message.connection, frame.at(2).toString()}];
        }
        QVERIFY(!joins.isEmpty());
        for (auto join = joins.cbegin(); join != joins.cend(); ++join)
            QVERIFY2(join.value() == 1, qPrintable(join.key().second));

        QVERIFY(reaches(*m_a, *m_b, fromA, QStringLiteral("content"), QStringLiteral("made on A while offline")));
        QVERIFY(reaches(*m_b, *m_a, fromB, QStringLiteral("content"), QStringLiteral("made on B while offline")));
    }

    // An item B took from the clipboard bus is already everywhere: B's push
    // sends no envelope for it.
    void aBusItemMergedOnBIsNotPushedBack()
    {
        QVERIFY2(bringUp(true), qPrintable(m_failure));
        const QString id = QStringLiteral("6f1c2d9e-3b4a-4c5d-8e7f-0a1b2c3d4e5f");
        QVERIFY(okOf(m_b->send(QStringLiteral("bus %1 came over the bus").arg(id))));
        const auto merged = m_b->row(id);
        QVERIFY(merged);
        QCOMPARE(merged->value(QStringLiteral("content")).toString(), QStringLiteral("came over the bus"));
        QVERIFY(okOf(m_b->send(QStringLiteral("copy made on B"))));
        QVERIFY(okOf(m_b->send(QStringLiteral("push"))));

        QSet<QString> pushedByB;
        for (const FakeService::MailboxEnvelopeRecord& envelope : m_service->mailboxEnvelopes()) {
            if (envelope.body.value(QStringLiteral("sender_device_id")).toString() == m_b->deviceId())
                pushedByB << envelope.body.value(QStringLiteral("payload")).toObject().value(QStringLiteral("id")).toString().toLower();
        }
        QVERIFY(!pushedByB.isEmpty()); // B's own copy went out
        QVERIFY(!pushedByB.contains(id.toLower()));
    }

    // B's database cannot be opened, so B runs on the temporary stand-in
    // that the next launch does not keep: its pull takes nothing in and
    // acknowledges nothing, its push sends nothing made there, and the next
    // launch, on a real database, receives every envelope A sent.
    void aSessionOnTheStandInDatabaseLosesNothingReceived()
    {
        const QString blocked = m_b->home() + QStringLiteral("/data/Quarvelline/quarvelline.sqlite");
        QVERIFY(QDir().mkpath(blocked)); // a folder where the file should be
        QVERIFY2(bringUp(false), qPrintable(m_failure));
        QStringList ids;
        for (const QString& text : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}) {
            const QJsonObject copied = m_a->send(QStringLiteral("copy ") + text);
            QVERIFY2(okOf(copied), qPrintable(describe(copied)));
            ids << copied.value(QStringLiteral("id")).toString();
        }
        QVERIFY(okOf(m_a->send(QStringLiteral("push"))));

        QVERIFY(okOf(m_b->send(QStringLiteral("pull"))));
        const QJsonObject paused = m_b->send(QStringLiteral("state"));
        QCOMPARE(paused.value(QStringLiteral("state")).toString(), QStringLiteral("error"));
        QVERIFY2(paused.value(QStringLiteral("message")).toString().startsWith(QStringLiteral("Sync is paused")),
                 qPrintable(describe(paused)));
        QCOMPARE(m_service->mailboxCursor(m_b->deviceId()), std::nullopt);
        const qsizetype envelopes = m_service->mailboxEnvelopes().size();
        QVERIFY(okOf(m_b->send(QStringLiteral("copy made on the stand-in"))));
        QVERIFY(okOf(m_b->send(QStringLiteral("push"))));
        QCOMPARE(m_service->mailboxEnvelopes().size(), envelopes);

        QVERIFY(m_b->quit());
        QVERIFY(QDir(blocked).removeRecursively());
        QVERIFY2(m_b->start(m_service->baseURL()), qPrintable(m_b->lastError()));
        QVERIFY(okOf(m_b->send(QStringLiteral("signin %1 %2").arg(kUser, kPassword))));
        QVERIFY(okOf(m_b->send(QStringLiteral("pull"))));
        for (const QString& id : std::as_const(ids)) {
            const auto row = m_b->row(id);
            QVERIFY2(row, qPrintable(id));
        }
        QCOMPARE(m_b->send(QStringLiteral("state")).value(QStringLiteral("state")).toString(),
                 QStringLiteral("connected"));
        QVERIFY(m_service->mailboxCursor(m_b->deviceId()).has_value());
    }
};

ZX_TEST_MAIN(TestTwoDevices)
#include "TestTwoDevices.moc"
