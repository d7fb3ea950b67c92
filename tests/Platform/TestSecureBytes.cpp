/*
 * Checks that SecureBytes zeroes its storage before freeing it, and that copying, moving and
 * wiping leave no stray bytes behind. A release hook records each buffer just before it is freed,
 * and the tests compare the recorded address and content with what they saw while the object was
 * alive. The record is shared by all tests and emptied before each one, so a count of 1 means one
 * release since the test began. Plain QByteArray and QString sources do not pass through the hook;
 * those tests look at the emptied storage directly.
 */
#include "Platform/Base64.h"
#include "Platform/SecureBytes.h"
#include "TestMain.h"

#include <vector>

namespace {

// Every buffer SecureBytes releases, as it looked at the moment of release
// (after the wipe, before the free), with the address it had.
struct Release {
    // Kept for comparison only. The memory is freed after the hook returns, so it must not be read
    // through this pointer.
    const unsigned char* address;
    QByteArray bytes;
};
// Buffers still alive when a test function ends are added here after its last check, which is why
// init() clears the list.
std::vector<Release> releases;

void recordRelease(const unsigned char* data, std::size_t size)
{
    // Makes a deep copy, because the buffer is gone once the hook returns. A view of it would
    // dangle.
    releases.push_back({data, QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))});
}

// 32 characters, all different from zero, so any byte that escaped a wipe shows up against the
// expected zeros.
const QByteArray kSecret = QByteArrayLiteral("0123456789abcdef0123456789ABCDEF");

} // namespace

class TestSecureBytes : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function, while initTestCase runs once ahead of them all, whatever the
    // order of declaration.
    void init();
    void initTestCase();
    void cleanupTestCase();

    void holdsACopyOfItsSource();
    void destructionWipesTheStorage();
    void resetWipesAndEmpties();
    void moveHandsTheStorageOver();
    void moveAssignmentWipesTheReplacedBytes();
    void selfMoveAssignmentKeepsTheBytes();
    void cloneOwnsItsOwnStorage();
    void comparesBytes_data();
    void comparesBytes();
    void takeAndWipeOverwritesTheSource();
    void wipeOfASharedArrayLeavesTheOtherHolder();
    void wipeOfATextOverwritesOnlyItsOwnCharacters();
    void refusedSecretDecodeLeavesNoBytes();
};

void TestSecureBytes::initTestCase()
{
    SecureBytes::setReleaseHook(recordRelease);
}

void TestSecureBytes::cleanupTestCase()
{
    // The hook is set on the class, not on an object. Removing it keeps releases after the last
    // test away from the list.
    SecureBytes::setReleaseHook(nullptr);
}

void TestSecureBytes::init()
{
    releases.clear();
}

void TestSecureBytes::holdsACopyOfItsSource()
{
    QByteArray source = kSecret;
    const SecureBytes bytes = SecureBytes::copyOf(source);
    // The write detaches `source` from kSecret, so kSecret stays intact as the expected value.
    source[0] = 'X';
    QCOMPARE(bytes.size(), std::size_t(32));
    QCOMPARE(bytes.view(), QByteArrayView(kSecret));
    QCOMPARE(bytes.toByteArray(), kSecret);

    // A buffer made by size alone starts out as zeros, and a size of 0 gives the same empty state
    // as the default constructor.
    const SecureBytes zeros(4);
    QCOMPARE(zeros.view(), QByteArrayView(QByteArray(4, '\0')));

    const SecureBytes empty;
    QVERIFY(empty.isEmpty());
    QVERIFY(empty.view().isEmpty());
    QVERIFY(SecureBytes(0).isEmpty());
}

void TestSecureBytes::destructionWipesTheStorage()
{
    const unsigned char* address = nullptr;
    {
        const SecureBytes bytes = SecureBytes::copyOf(kSecret);
        address = bytes.data();
        // Still empty here, so copyOf went through no temporary SecureBytes buffer of its own.
        QVERIFY(releases.empty());
    }
    QCOMPARE(releases.size(), std::size_t(1));
    QCOMPARE(releases[0].address, address);
    QCOMPARE(releases[0].bytes, QByteArray(kSecret.size(), '\0'));
}

void TestSecureBytes::resetWipesAndEmpties()
{
    SecureBytes bytes = SecureBytes::copyOf(kSecret);
    const unsigned char* address = bytes.data();
    bytes.reset();
    QVERIFY(bytes.isEmpty());
    QCOMPARE(bytes.data(), nullptr);
    QCOMPARE(releases.size(), std::size_t(1));
    QCOMPARE(releases[0].address, address);
    QCOMPARE(releases[0].bytes, QByteArray(kSecret.size(), '\0'));

    // A second reset has no storage left to release, so the count stays at 1.
    bytes.reset();
    QCOMPARE(releases.size(), std::size_t(1));
}

void TestSecureBytes::moveHandsTheStorageOver()
{
    SecureBytes source = SecureBytes::copyOf(kSecret);
    const unsigned char* address = source.data();
    {
        const SecureBytes target(std::move(source));
        // The same storage, not a copy that would leave the bytes twice.
        QCOMPARE(target.data(), address);
        // This class defines its moved-from state as empty with a null pointer, so the source has
        // nothing to wipe or free later and the buffer is released once.
        QVERIFY(source.isEmpty());
        QCOMPARE(source.data(), nullptr);
        QVERIFY(releases.empty());
    }
    QCOMPARE(releases.size(), std::size_t(1));
    QCOMPARE(releases[0].address, address);
    QCOMPARE(releases[0].bytes, QByteArray(kSecret.size(), '\0'));
}

void TestSecureBytes::moveAssignmentWipesTheReplacedBytes()
{
    SecureBytes target = SecureBytes::copyOf(kSecret);
    SecureBytes source = SecureBytes::copyOf("other key");
    const unsigned char* replaced = target.data();
    const unsigned char* moved = source.data();

    target = std::move(source);

    QCOMPARE(target.data(), moved);
    QCOMPARE(target.view(), QByteArrayView("other key"));
    QVERIFY(source.isEmpty());
    // The one release is the target's old 32-byte buffer. The buffer that held "other key" changed
    // owner and is still in use.
    QCOMPARE(releases.size(), std::size_t(1));
    QCOMPARE(releases[0].address, replaced);
    QCOMPARE(releases[0].bytes, QByteArray(kSecret.size(), '\0'));
}

void TestSecureBytes::selfMoveAssignmentKeepsTheBytes()
{
    SecureBytes bytes = SecureBytes::copyOf(kSecret);
    // Makes source and target one object. An assignment that wiped the target first would destroy
    // the very bytes it was about to take over.
    SecureBytes& alias = bytes;
    bytes = std::move(alias);
    QCOMPARE(bytes.view(), QByteArrayView(kSecret));
    QVERIFY(releases.empty());
}

void TestSecureBytes::cloneOwnsItsOwnStorage()
{
    const SecureBytes original = SecureBytes::copyOf(kSecret);
    {
        const SecureBytes copy = original.clone();
        QVERIFY(copy.data() != original.data());
        QVERIFY(copy == original);
    }
    // Only the clone's buffer was released. Had the two shared storage, its wipe would have zeroed
    // the original as well.
    QCOMPARE(releases.size(), std::size_t(1));
    QCOMPARE(original.view(), QByteArrayView(kSecret));
}

void TestSecureBytes::comparesBytes_data()
{
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<QByteArray>("right");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same bytes") << kSecret << kSecret << true;
    // Index 31 is the last of the 32 bytes, 'F' becoming 'G'. Together with the row for index 0 it
    // catches a comparison that stops short at either end.
    QTest::newRow("last byte differs") << kSecret << QByteArray(kSecret).replace(31, 1, "G") << false;
    QTest::newRow("first byte differs") << kSecret << QByteArray(kSecret).replace(0, 1, "_") << false;
    QTest::newRow("prefix") << kSecret << kSecret.left(31) << false;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("empty and not") << QByteArray() << QByteArray("a") << false;
}

void TestSecureBytes::comparesBytes()
{
    QFETCH(QByteArray, left);
    QFETCH(QByteArray, right);
    QFETCH(bool, equal);

    const SecureBytes a = SecureBytes::copyOf(left);
    const SecureBytes b = SecureBytes::copyOf(right);
    QCOMPARE(a == b, equal);
    // The same answer is expected when the right side is a plain byte array.
    QCOMPARE(a.equals(right), equal);
}

void TestSecureBytes::takeAndWipeOverwritesTheSource()
{
    QByteArray source = kSecret;
    // Until here `source` shares the literal's storage with kSecret. Detaching gives it a buffer
    // of its own, so `storage` points at the bytes that will be overwritten.
    source.detach();
    const char* storage = source.constData();

    const SecureBytes taken = SecureBytes::takeAndWipe(source);

    QCOMPARE(taken.view(), QByteArrayView(kSecret));
    QVERIFY(source.isEmpty());
    // wipe() keeps the emptied storage with the array, so its old bytes can
    // be read here without touching freed memory.
    QCOMPARE(source.constData(), storage);
    QCOMPARE(QByteArray(storage, kSecret.size()), QByteArray(kSecret.size(), '\0'));
}

void TestSecureBytes::wipeOfASharedArrayLeavesTheOtherHolder()
{
    // Built from pointer and length to get a heap buffer, which the next line then shares. Wiping
    // one holder must not write into a buffer the other still reads.
    const QByteArray holder = QByteArray(kSecret.constData(), kSecret.size());
    QByteArray shared = holder;
    SecureBytes::wipe(shared);
    QVERIFY(shared.isEmpty());
    QCOMPARE(holder, kSecret);

    // A literal's bytes are constant data of the program and may not be written, so the wipe can
    // only let go of them.
    QByteArray literal = QByteArrayLiteral("static bytes");
    SecureBytes::wipe(literal);
    QVERIFY(literal.isEmpty());

    QByteArray empty;
    SecureBytes::wipe(empty);
    QVERIFY(empty.isEmpty());
}

void TestSecureBytes::wipeOfATextOverwritesOnlyItsOwnCharacters()
{
    // Eleven UTF-16 units, thus 22 bytes. A wipe that took the length for a byte count would clear
    // only the first half, and the comparison below would show the rest.
    const QString secret = QStringLiteral("pa's\\word \u00e9");
    QString own = QString(secret.constData(), secret.size());
    const QChar* storage = own.constData();
    SecureBytes::wipe(own);
    QVERIFY(own.isEmpty());
    // The emptied storage stays with the text, so it is read here safely.
    QCOMPARE(own.constData(), storage);
    QCOMPARE(QString(storage, secret.size()), QString(secret.size(), QChar(u'\0')));

    // Shares its characters with `secret`, which must come through unchanged while `shared` ends
    // up empty.
    QString shared = secret;
    SecureBytes::wipe(shared);
    QVERIFY(shared.isEmpty());
    QCOMPARE(secret, QStringLiteral("pa's\\word \u00e9"));

    QString empty;
    SecureBytes::wipe(empty);
    QVERIFY(empty.isEmpty());
}

void TestSecureBytes::refusedSecretDecodeLeavesNoBytes()
{
    // The first group decodes before the bad character of the second is met.
    const auto decoded = Base64::decodeSecret(u"AQIDBAUG!AAA");
    // The eight characters ahead of the '!' stand for the bytes 1 to 6, so a partial result could
    // exist when the decode is refused.
    QVERIFY(!decoded);
    QCOMPARE(releases.size(), std::size_t(1));
    // The expected zeros take their length from the recorded buffer, so the test does not fix how
    // much the decoder allocates.
    QCOMPARE(releases[0].bytes, QByteArray(releases[0].bytes.size(), '\0'));
}

ZX_TEST_MAIN(TestSecureBytes)
#include "TestSecureBytes.moc"
