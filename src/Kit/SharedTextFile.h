#pragma once

#include <QDir>
#include <QString>
#include <optional>

// The file the preview's Share hands on for a text item: "<name>.txt" (or
// "clipboard.txt" when unnamed, every "/" made "-") in a fresh folder only
// its owner may enter, so a share never picks up a stale file of the same
// name nor shows the text to other users. The files stay after the share:
// the receiving application may read them later.
class SharedTextFile {
public:
    struct Result {
        QString path;  // set on success
        QString error; // set on failure
        bool ok() const { return error.isEmpty(); }
    };

    static QString fileName(const std::optional<QString>& name);
    // Writes `text` in UTF-8 into a new private (0700) folder under `tempRoot`.
    static Result write(const std::optional<QString>& name, const QString& text,
                        const QString& tempRoot = QDir::tempPath());
};
