#pragma once

// The messages of the debug log written since a mark, in order: the text
// after "name(): " of each line, without time, file and category.

#include "Logging/Logger.h"
#include "TestFiles.h"

#include <QFileInfo>
#include <QStringList>

class LogMark {
public:
    LogMark() { mark(); }

    void mark() { m_start = QFileInfo(Logger::shared().logFilePath()).size(); }
    QStringList messages() const { return messagesOf(QString::fromUtf8(TestFiles::logText().mid(m_start))); }

    static QStringList messagesOf(const QString& logText)
    {
        QStringList messages;
        for (const QString& line : logText.split(u'\n')) {
            const qsizetype at = line.indexOf(QStringLiteral("(): "));
            if (at >= 0)
                messages << line.mid(at + 4);
        }
        return messages;
    }

private:
    qint64 m_start = 0;
};
