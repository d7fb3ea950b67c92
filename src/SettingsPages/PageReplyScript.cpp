/*
 * Builds one page call as script text, putting each argument through ScriptText so it lands as a
 * value: f with 1 and null gives window.f(1, null).
 */
#include "PageReplyScript.h"

#include "Platform/ScriptText.h"

QString PageReplyScript::call(const QString& function, const QJsonArray& arguments)
{
    QString script = QStringLiteral("window.") + function + u'(';
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        if (index > 0)
            script += QStringLiteral(", ");
        script += ScriptText::value(arguments.at(index));
    }
    return script + u')';
}
