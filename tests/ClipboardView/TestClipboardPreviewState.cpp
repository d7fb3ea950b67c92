/*
 * Checks the decisions behind the preview pane without building a page: what to show for an item,
 * what a save changes, where the divider may stand and which placeholder the name field has. Each
 * decision is a call on ClipboardPreviewState that takes plain values and returns a result, so a
 * test feeds in one row and compares what comes back. The tables and their tests are tied by
 * column name and type: a renamed or retyped column must change in both the _data function and the
 * QFETCH lines.
 */
#include "ClipboardView/ClipboardPreviewState.h"
#include "TestMain.h"

#include <QTemporaryDir>

using Kind = ClipboardPreviewState::Kind;

// QtTest keeps column values by meta-type, so these two types must be declared before addColumn
// and QFETCH name them.
Q_DECLARE_METATYPE(ClipboardItemPtr)
Q_DECLARE_METATYPE(ClipboardPreviewState::Kind)

class TestClipboardPreviewState : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Builds an item that is unnamed, not locked and without an image path unless the caller says
    // otherwise. The fresh id keeps the rows from sharing an identity.
    static ClipboardItemPtr item(ClipboardItemType type, const QVariant& content,
                                 const std::optional<QString>& name = std::nullopt, bool locked = false,
                                 const std::optional<QString>& imagePath = std::nullopt)
    {
        auto made = ClipboardItem::make(QUuid::createUuid(), type, content, QDateTime::currentDateTimeUtc());
        made->name = name;
        made->isLocked = locked;
        // The path is stored as given, without looking at the disk; that is how a row can name a
        // picture that does not exist.
        made->_imagePath = imagePath;
        return made;
    }

    // Writes a real 4 by 3 picture and returns its path. Repeated calls overwrite the same file.
    // It lives as long as m_dir, a member of the test object, so it is still there when the rows
    // run after the table has been built.
    QString pictureFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("picture.png"));
        QImage picture(4, 3, QImage::Format_RGB32);
        picture.fill(Qt::red);
        picture.save(path);
        return path;
    }

private slots:
    void contentPerCase_data()
    {
        QTest::addColumn<ClipboardItemPtr>("item");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("editable");

        // Taken from the class, so rewording the message does not break the row that expects it.
        const QString missing = ClipboardPreviewState::missingImageText();
        // This picture sits in the item's content, with no file behind it, to cover the other way
        // an item can have an image.
        QImage held(2, 2, QImage::Format_RGB32);
        held.fill(Qt::blue);

        QTest::newRow("no selection") << ClipboardItemPtr() << false << Kind::nothing << "" << false;
        // Blank space goes from both ends, while the newline between the two words stays.
        QTest::newRow("text trimmed of blank lines")
            << item(ClipboardItemType::text, "  hello\nworld\n\n\n") << false << Kind::text << "hello\nworld" << true;
        // A link is the exception to trimming: its leading space and trailing newline are expected
        // back unchanged.
        QTest::newRow("link as stored") << item(ClipboardItemType::url, " https://example.org/a \n") << false
                                        << Kind::text << " https://example.org/a \n" << true;
        QTest::newRow("rich text trimmed") << item(ClipboardItemType::rtf, "\tbold\n") << false << Kind::text
                                           << "bold" << true;
        QTest::newRow("blank without name") << item(ClipboardItemType::text, "  \n ") << false << Kind::text
                                            << "Empty" << true;
        QTest::newRow("blank with name") << item(ClipboardItemType::text, "\n", QStringLiteral("Label")) << false
                                         << Kind::text << "Label" << true;
        QTest::newRow("right-to-left text") << item(ClipboardItemType::text, "שלום עולם") << false << Kind::text
                                            << "שלום עולם" << true;
        // A locked item yields neither text nor editing. The same item with the unlocked flag set,
        // in the next row, reads like plain text.
        QTest::newRow("locked, not unlocked")
            << item(ClipboardItemType::text, "secret", std::nullopt, true) << false << Kind::locked << "" << false;
        QTest::newRow("locked, unlocked")
            << item(ClipboardItemType::text, "secret", std::nullopt, true) << true << Kind::text << "secret" << true;
        // The lock is decided before the image: this item has a readable picture file, yet the
        // expected kind is locked.
        QTest::newRow("locked image, not unlocked")
            << item(ClipboardItemType::image, QVariant(), std::nullopt, true, pictureFile()) << false << Kind::locked
            << "" << false;
        QTest::newRow("image file there")
            << item(ClipboardItemType::image, QVariant(), std::nullopt, false, pictureFile()) << false << Kind::image
            << "" << false;
        QTest::newRow("image held") << item(ClipboardItemType::image, held) << false << Kind::image << "" << false;
        // The path is set but nothing was written there, so the result carries the message as its
        // text and is not editable.
        QTest::newRow("image file gone")
            << item(ClipboardItemType::image, QVariant(), std::nullopt, false, m_dir.filePath("gone.png")) << false
            << Kind::missingImage << missing << false;
    }

    void contentPerCase()
    {
        QFETCH(ClipboardItemPtr, item);
        QFETCH(bool, unlocked);
        QFETCH(Kind, kind);
        QFETCH(QString, text);
        QFETCH(bool, editable);

        const ClipboardPreviewState::Content content = ClipboardPreviewState::contentFor(item, unlocked);
        QCOMPARE(content.kind, kind);
        QCOMPARE(content.text, text);
        QCOMPARE(content.editable, editable);
    }

    void saveAction_data()
    {
        QTest::addColumn<ClipboardItemPtr>("item");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QString>("nameField");
        QTest::addColumn<QString>("previewText");
        QTest::addColumn<QString>("original");
        QTest::addColumn<bool>("renameOnly");
        // A null QVariant stands for an empty optional, which a QString column could not tell
        // apart from an empty name.
        QTest::addColumn<QVariant>("name"); // null: no name
        QTest::addColumn<QString>("text");

        // Shared by the rows whose original text is "body", so they differ just in what was typed
        // into the two fields.
        const ClipboardItemPtr text = item(ClipboardItemType::text, "body");
        // The name loses its outer blanks: "  New name \n" becomes "New name". The preview equals
        // the original, so this is a rename and the text to save stays empty.
        QTest::newRow("unchanged text renames") << text << false << "  New name \n" << "body" << "body" << true
                                                << QVariant("New name") << "";
        QTest::newRow("spaces only remove the name")
            << text << false << "   " << "body" << "body" << true << QVariant() << "";
        // The comparison is made on the raw text: two added newlines already count as an edit, and
        // they are saved as typed although the preview would trim them.
        QTest::newRow("edited text, untrimmed")
            << text << false << "" << "body\n\n" << "body" << false << QVariant() << "body\n\n";
        QTest::newRow("edited text keeps the name")
            << text << false << "Name" << "changed" << "body" << false << QVariant("Name") << "changed";
        QTest::newRow("name with newline inside")
            << text << false << "a\nb" << "body" << "body" << true << QVariant("a\nb") << "";
        QTest::newRow("right-to-left name") << text << false << " مرحبا " << "body" << "body" << true
                                            << QVariant("مرحبا") << "";
        // The text view may still hold another item's text under an image or
        // a locked item: a save never writes it there.
        QTest::newRow("image only renames") << item(ClipboardItemType::image, QVariant()) << false << "Pic"
                                            << "text of another item" << "" << true << QVariant("Pic") << "";
        // "typed" differs from the original "", which would be an edit for an open item; the lock
        // turns it into a rename.
        QTest::newRow("locked item only renames")
            << item(ClipboardItemType::text, "secret", std::nullopt, true) << false << "N" << "typed" << "" << true
            << QVariant("N") << "";
        QTest::newRow("unlocked item saves its text")
            << item(ClipboardItemType::text, "secret", std::nullopt, true) << true << "" << "typed" << "secret"
            << false << QVariant() << "typed";
    }

    void saveAction()
    {
        QFETCH(ClipboardItemPtr, item);
        QFETCH(bool, unlocked);
        QFETCH(QString, nameField);
        QFETCH(QString, previewText);
        QFETCH(QString, original);
        QFETCH(bool, renameOnly);
        QFETCH(QVariant, name);
        QFETCH(QString, text);

        // The item is passed by dereferencing, so each row in this table needs a real item, unlike
        // the table for contentFor.
        const auto action = ClipboardPreviewState::saveActionFor(*item, unlocked, nameField, previewText, original);
        QCOMPARE(action.renameOnly, renameOnly);
        // Presence is compared first; the value is read afterwards just when there is one, since
        // dereferencing an empty optional is undefined.
        QCOMPARE(action.name.has_value(), !name.isNull());
        if (action.name)
            QCOMPARE(*action.name, name.toString());
        QCOMPARE(action.text, text);
    }

    // The divider position is the list's width. At 1000 wide the upper limit is 1000 - 200 = 800,
    // so 950 becomes 800, and 120 is raised to 300. At 450 wide the upper limit would be 250,
    // below the list's minimum; the minimum wins and the preview is left with 150.
    void dividerLimits_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("expected");
        QTest::newRow("initial place") << 600 << 1000 << 600;
        QTest::newRow("list keeps 300") << 120 << 1000 << 300;
        QTest::newRow("preview keeps 200") << 950 << 1000 << 800;
        QTest::newRow("too narrow for both: list wins") << 400 << 450 << 300;
    }

    void dividerLimits()
    {
        QFETCH(int, position);
        QFETCH(int, width);
        QFETCH(int, expected);
        QCOMPARE(ClipboardPreviewState::constrainedDividerPosition(position, width), expected);
    }

    // The argument tells whether an item is selected.
    void placeholders()
    {
        QCOMPARE(ClipboardPreviewState::namePlaceholder(true), QStringLiteral("Enter name..."));
        QCOMPARE(ClipboardPreviewState::namePlaceholder(false), QStringLiteral("No selection"));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the class.
ZX_TEST_MAIN(TestClipboardPreviewState)
#include "TestClipboardPreviewState.moc"
