/*
 * Keeps the assistant's sessions and messages as event rows: sessions share one channel, and the
 * messages of each lie in a channel named after the session's id. Helpers that take a Database
 * build on one another inside a single read or write; the calls around them open it and turn
 * exceptions into an error text, false or a smaller context. The session row's metadata carries
 * the totals, the favourite mark, the workspace folder and the back end's session id, which
 * storeAnswer updates and questionContext reads for the next question. Favourite changes and
 * deletions go through EventOpRecord, while new rows and totals are written directly.
 */
#include "AssistantSessionStore.h"

#include "Database/DatabasePool.h"
#include "Database/EventOpRecord.h"
#include "Database/RecordMapping.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "Platform/ExceptionText.h"
#include "Platform/UUIDString.h"
#include "Service/SyncConfiguration.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <algorithm>
#include <limits>

namespace {

// Moves the session up in listSessions, which sorts by updatedAt. The channel test leaves a row of
// another kind with that id untouched.
const QString touchSession = QStringLiteral("UPDATE event SET updatedAt = ? WHERE id = ? AND channel = 'claude.sessions'");

// A text argument; any other type counts as missing.
std::optional<QString> textArgument(const QJsonObject& args, const QString& key)
{
    const QJsonValue value = args.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

QJsonObject dictionary(const EventRecord& event)
{
    return QJsonObject::fromVariantMap(event.toDictionary());
}

QJsonObject sessionEntry(const EventRecord& session)
{
    // The mark is put on the entry itself, so that a reader need not look into the metadata.
    QJsonObject entry = dictionary(session);
    entry.insert(QStringLiteral("isFavorite"), session.metaBool(QStringLiteral("isFavorite")));
    return entry;
}

EventRecord newRow(const QString& channel, const QString& type, const QString& author)
{
    EventRecord row;
    row.id = UUIDString::newString();
    row.channel = channel;
    row.type = type;
    row.sourceDevice = SyncConfiguration::deviceID();
    row.sourcePlugin = QStringLiteral("claude");
    row.author = author;
    row.contentType = QStringLiteral("text");
    row.createdAt = Clock::now();
    // One clock reading serves all three times, so a new row has equal createdAt and updatedAt,
    // and createdMs is the same moment in milliseconds.
    row.updatedAt = row.createdAt;
    row.createdMs = row.createdAt.toMSecsSinceEpoch();
    return row;
}

AssistantSessionStore::Result failure(const QString& text)
{
    return {std::nullopt, text, 0};
}

AssistantSessionStore::Result success(const QJsonValue& value)
{
    return {value, std::nullopt, 0};
}

} // namespace

// The root is cleaned once here, so that paths can be built by adding a slash: "/r/" becomes "/r".
AssistantSessionStore::AssistantSessionStore(DatabasePool& db, QString workspacesRoot)
    : m_db(db), m_workspacesRoot(QDir::cleanPath(std::move(workspacesRoot)))
{
}

QString AssistantSessionStore::defaultWorkspacesRoot()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/claude_workspaces");
}

// Id "42" gives "claude.session-42.messages". Writing and reading both take the name from here;
// another form would leave stored messages unfound.
QString AssistantSessionStore::messagesChannel(const QString& sessionId)
{
    return QStringLiteral("claude.session-") + sessionId + QStringLiteral(".messages");
}

// The row is not saved here; createSession adds the metadata and inserts it.
EventRecord AssistantSessionStore::newSessionRow()
{
    return newRow(sessionsChannel, QStringLiteral("session"), QStringLiteral("system"));
}

EventRecord AssistantSessionStore::newMessageRow(const QString& sessionId, const QString& author,
                                                 const QString& content)
{
    EventRecord row = newRow(messagesChannel(sessionId), QStringLiteral("message"), author);
    row.content = content;
    // Counted in UTF-8 bytes, not in characters: "für" counts as 4.
    row.sizeBytes = content.toUtf8().size();
    return row;
}

// A deleted row, or one in another channel, counts as no session, so the id of a message is not
// accepted as a session's.
std::optional<EventRecord> AssistantSessionStore::fetchLiveSession(Database& db, const QString& sessionId)
{
    return Records::fetchOne<EventRecord>(db, QStringLiteral("id = ? AND channel = ? AND isDeleted = 0"),
                                          {sessionId, sessionsChannel});
}

std::vector<EventRecord> AssistantSessionStore::fetchLiveMessages(Database& db, const QString& sessionId)
{
    // rowid settles the order of messages that have the same createdAt.
    return Records::fetchAll<EventRecord>(db, QStringLiteral("channel = ? AND isDeleted = 0"),
                                          {messagesChannel(sessionId)}, QStringLiteral("createdAt ASC, rowid ASC"));
}

// Call it inside a write, so that the message and the session's new time are saved together. If no
// session row has this id, the update matches nothing and the message still stands.
void AssistantSessionStore::appendMessage(Database& db, const EventRecord& message, const QString& sessionId)
{
    Records::insert(db, message);
    // Taken from the encoded message, so that the session gets the very time of the message in the
    // form the database stores.
    db.execute(touchSession, {message.encode().value(QStringLiteral("updatedAt")), sessionId});
}

AssistantSessionStore::Result AssistantSessionStore::listSessions(const QJsonObject& args)
{
    int limit = defaultListLimit;
    const QJsonValue limitValue = args.value(QStringLiteral("limit"));
    // A number with a fraction, such as 2.5, leaves the default in place. Clamping comes before
    // the cast, which could not hold larger values: -7 becomes -1, and 3000000000 becomes
    // 2147483647.
    if (limitValue.isDouble() && limitValue.toDouble() == double(limitValue.toInteger()))
        limit = int(std::clamp<qint64>(limitValue.toInteger(), -1, std::numeric_limits<int>::max()));
    const QString filter = textArgument(args, QStringLiteral("filter")).value_or(QStringLiteral("all"));

    std::vector<EventRecord> sessions;
    try {
        QString where = QStringLiteral("channel = ? AND type = 'session' AND isDeleted = 0");
        // Any other filter text lists all sessions. The argument selects a fixed condition and
        // does not itself become part of the SQL. json_extract returns 1 for a JSON true.
        if (filter == u"favorites")
            where += QStringLiteral(" AND json_extract(metadata, '$.isFavorite') = 1");
        sessions = m_db.read([&](Database& db) {
            // A negative limit lists every session, as SQLite reads it.
            return Records::fetchAll<EventRecord>(db, where, {sessionsChannel}, QStringLiteral("updatedAt DESC"),
                                                  limit);
        });
    } catch (...) {
        return failure(QStringLiteral("Failed to list sessions: ") + exceptionText(std::current_exception()));
    }

    QJsonArray entries;
    for (const EventRecord& session : sessions) {
        QJsonObject entry = sessionEntry(session);
        // Totals that are absent, as in a session without an answer, are listed as 0. Two names
        // differ from the metadata: "cost" is listed as "totalCost" and "turns" as "totalTurns".
        entry.insert(QStringLiteral("totalCost"), session.metaDouble(QStringLiteral("cost")).value_or(0));
        entry.insert(QStringLiteral("totalTurns"), session.metaDouble(QStringLiteral("turns")).value_or(0));
        entry.insert(QStringLiteral("durationMs"), session.metaDouble(QStringLiteral("durationMs")).value_or(0));
        try {
            // The order is the reverse of fetchLiveMessages, so the first row is the user's latest
            // message. This is one more read per session, caught on its own so that a failure does
            // not lose the list.
            const std::optional<EventRecord> last = m_db.read([&](Database& db) {
                return Records::fetchOne<EventRecord>(db, QStringLiteral("channel = ? AND isDeleted = 0 AND author = 'user'"),
                                                      {messagesChannel(session.id)}, QStringLiteral("createdAt DESC, rowid DESC"));
            });
            // Without a user message the key is absent; a message whose content is null gives an
            // empty text.
            if (last)
                entry.insert(QStringLiteral("lastMessage"), last->content.value_or(QString()));
        } catch (...) {
            // The entry goes without its last message.
        }
        entries.append(entry);
    }
    return success(entries);
}

AssistantSessionStore::Result AssistantSessionStore::getSession(const QJsonObject& args)
{
    const std::optional<QString> sessionId = textArgument(args, QStringLiteral("sessionId"));
    if (!sessionId)
        return failure(QStringLiteral("Missing sessionId"));
    try {
        // Session and messages are fetched in the same read. An unknown session is returned as an
        // ordinary failure and does not pass through the catch below.
        return m_db.read([&](Database& db) {
            const std::optional<EventRecord> session = fetchLiveSession(db, *sessionId);
            if (!session)
                return failure(QStringLiteral("Session not found"));
            QJsonArray messages;
            for (const EventRecord& message : fetchLiveMessages(db, *sessionId)) {
                QJsonObject entry = dictionary(message);
                // The author column holds the role, as newMessageRow stored it. The content is set
                // again so that a null one reads as an empty text.
                entry.insert(QStringLiteral("role"), message.author);
                entry.insert(QStringLiteral("content"), message.content.value_or(QString()));
                messages.append(entry);
            }
            QJsonObject entry = sessionEntry(*session);
            entry.insert(QStringLiteral("messages"), messages);
            return success(entry);
        });
    } catch (...) {
        return failure(QStringLiteral("Failed to get session: ") + exceptionText(std::current_exception()));
    }
}

AssistantSessionStore::Result AssistantSessionStore::createSession(const QJsonObject& args, QString* created)
{
    const QString projectDir = textArgument(args, QStringLiteral("projectDir")).value_or(QString());
    EventRecord session = newSessionRow();
    // The folder is named after the new id: root "/r" and id "42" give "/r/42/". It is made before
    // the row is inserted, so a session is not stored when its folder could not be made.
    const QString workspace = m_workspacesRoot + u'/' + session.id + u'/';
    if (!QDir().mkpath(workspace))
        return failure(QStringLiteral("Failed to create session: ") + QStringLiteral("Could not create folder ")
                       + workspace);
    // questionContext later hands this folder to the back end, and deleteSession removes it.
    session.setMeta(QStringLiteral("workspaceDir"), QJsonValue(workspace));
    session.setMeta(QStringLiteral("projectDir"), QJsonValue(projectDir));
    try {
        m_db.write([&](Database& db) { Records::insert(db, session); });
    } catch (...) {
        return failure(QStringLiteral("Failed to create session: ") + exceptionText(std::current_exception()));
    }
    // Set only after the insert succeeded; on a failure the caller's text stays as it was.
    if (created)
        *created = session.id;
    QJsonObject entry = dictionary(session);
    entry.insert(QStringLiteral("isFavorite"), false);
    return success(entry);
}

AssistantSessionStore::Result AssistantSessionStore::addMessage(const QJsonObject& args)
{
    const std::optional<QString> sessionId = textArgument(args, QStringLiteral("sessionId"));
    const std::optional<QString> role = textArgument(args, QStringLiteral("role"));
    const std::optional<QString> content = textArgument(args, QStringLiteral("content"));
    // Empty texts are accepted; a missing key or a value that is not text is refused.
    if (!sessionId || !role || !content)
        return failure(QStringLiteral("Missing sessionId, role, or content"));
    const EventRecord message = newMessageRow(*sessionId, *role, *content);
    try {
        m_db.write([&](Database& db) { appendMessage(db, message, *sessionId); });
    } catch (...) {
        return failure(QStringLiteral("Failed to add message: ") + exceptionText(std::current_exception()));
    }
    QJsonObject entry = dictionary(message);
    entry.insert(QStringLiteral("role"), *role);
    return success(entry);
}

AssistantSessionStore::Result AssistantSessionStore::toggleFavorite(const QJsonObject& args)
{
    const std::optional<QString> sessionId = textArgument(args, QStringLiteral("sessionId"));
    if (!sessionId)
        return failure(QStringLiteral("Missing sessionId"));
    std::optional<EventRecord> changed;
    try {
        // The mark is read in the same write that flips it, so the new value follows from what is
        // stored and not from what the caller saw earlier.
        changed = m_db.write([&](Database& db) -> std::optional<EventRecord> {
            const std::optional<EventRecord> session = fetchLiveSession(db, *sessionId);
            if (!session)
                return std::nullopt;
            const QJsonObject payload{{QStringLiteral("isFavorite"), !session->metaBool(QStringLiteral("isFavorite"))}};
            EventOpRecord::recordAndApply(
                EventOpRecord::local(*session, EventOpRecord::metaKind,
                                     QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)),
                                     SyncConfiguration::deviceID()),
                db);
            // Fetched again because the change was applied to the stored row, while `session`
            // still holds the old mark.
            return fetchLiveSession(db, *sessionId);
        });
    } catch (...) {
        return failure(QStringLiteral("Failed to toggle favorite: ") + exceptionText(std::current_exception()));
    }
    if (!changed)
        return failure(QStringLiteral("Session not found"));
    return success(sessionEntry(*changed));
}

// Guards the recursive removal in deleteSession: the path comes from stored metadata, so it has to
// prove to be an existing folder strictly below the root.
bool AssistantSessionStore::isRemovableWorkspace(const QString& path) const
{
    const QFileInfo target(path);
    // isDir is true for a link to a folder as well, hence the separate test for links.
    if (!target.isAbsolute() || !target.isDir() || target.isSymLink())
        return false;
    // canonicalFilePath gives an empty text for a path that does not exist, so without a root
    // nothing is removable.
    const QString rootCanonical = QFileInfo(m_workspacesRoot).canonicalFilePath();
    const QString targetCanonical = target.canonicalFilePath();
    if (rootCanonical.isEmpty() || targetCanonical.isEmpty())
        return false;
    // The folder below the root as written and as it resolves must be the
    // same: a link anywhere between them would make them differ.
    const QString written = QDir(m_workspacesRoot).relativeFilePath(QDir::cleanPath(path));
    const QString resolved = QDir(rootCanonical).relativeFilePath(targetCanonical);
    // With root "/r", "/r/42/" gives "42" both ways and passes, "/r" itself gives "." and "/x"
    // gives "../x", and both are refused. If "/r/a" links to "/r/b", then "/r/a/c" is written
    // "a/c" but resolves to "b/c", and the two differ. On Windows a folder on another drive stays
    // an absolute path, which the last test refuses.
    return written == resolved && !resolved.isEmpty() && resolved != u"." && !resolved.startsWith(QStringLiteral(".."))
        && !QDir::isAbsolutePath(resolved);
}

AssistantSessionStore::Result AssistantSessionStore::deleteSession(const QJsonObject& args)
{
    const std::optional<QString> sessionId = textArgument(args, QStringLiteral("sessionId"));
    if (!sessionId)
        return failure(QStringLiteral("Missing sessionId"));
    try {
        // The workspace path is in the session's metadata, so it is read before the row is
        // deleted. A session that is not live gives no path, and no folder is touched.
        const std::optional<EventRecord> session =
            m_db.read([&](Database& db) { return fetchLiveSession(db, *sessionId); });
        const std::optional<QString> workspace =
            session ? session->metaString(QStringLiteral("workspaceDir")) : std::nullopt;
        if (workspace && !workspace->isEmpty()) {
            if (isRemovableWorkspace(*workspace))
                QDir(*workspace).removeRecursively();
            else
                LOG(QStringLiteral("[RPCHandler] Kept workspace outside claude_workspaces: ") + *workspace);
        }
        m_db.write([&](Database& db) {
            // Fetched by key, so the channel has to be tested here. An id that belongs to no row,
            // or to a row of another kind, changes nothing, and the call still answers true.
            const std::optional<EventRecord> row = EventRecord::fetchOneByKey(db, *sessionId);
            if (!row || row->channel != sessionsChannel)
                return;
            const QString device = SyncConfiguration::deviceID();
            EventOpRecord::recordAndApply(EventOpRecord::local(*row, EventOpRecord::deleteKind, std::nullopt, device),
                                          db);
            // Messages are rows in a channel of their own, so each one needs its own delete
            // operation, recorded in the same write as the session's.
            for (const EventRecord& message : fetchLiveMessages(db, *sessionId))
                EventOpRecord::recordAndApply(
                    EventOpRecord::local(message, EventOpRecord::deleteKind, std::nullopt, device), db);
        });
    } catch (...) {
        return failure(QStringLiteral("Failed to delete session: ") + exceptionText(std::current_exception()));
    }
    return success(true);
}

bool AssistantSessionStore::storeInput(const QString& sessionId, const QString& text)
{
    // Saves what addMessage would save for role "user", but reports a failure as false, without a
    // text.
    const EventRecord message = newMessageRow(sessionId, QStringLiteral("user"), text);
    try {
        m_db.write([&](Database& db) { appendMessage(db, message, sessionId); });
        return true;
    } catch (...) {
        return false;
    }
}

AssistantSessionStore::QuestionContext AssistantSessionStore::questionContext(const QString& sessionId,
                                                                              const QString& homeDir)
{
    QuestionContext context;
    // The fallback, which stands when the session is not found, cannot be read or has no workspace
    // folder. The value that replaces it is the session's "workspaceDir", not its "projectDir".
    context.projectDir = homeDir;
    try {
        if (const std::optional<EventRecord> session =
                m_db.read([&](Database& db) { return fetchLiveSession(db, sessionId); })) {
            context.claudeSessionId = session->metaString(QStringLiteral("claudeSessionId"));
            const std::optional<QString> workspace = session->metaString(QStringLiteral("workspaceDir"));
            if (workspace && !workspace->isEmpty())
                context.projectDir = *workspace;
        }
    } catch (...) {
        // The question goes on without the session's own values.
    }
    try {
        // A read and a catch of its own, so that a failure here leaves the values found above in
        // place. The history runs from oldest to newest and holds whatever is stored by now, input
        // saved just before included.
        for (const EventRecord& message : m_db.read([&](Database& db) { return fetchLiveMessages(db, sessionId); }))
            context.history.append(QJsonObject{{QStringLiteral("role"), message.author},
                                               {QStringLiteral("content"), message.content.value_or(QString())}});
    } catch (...) {
        // The question goes on without its history.
    }
    return context;
}

bool AssistantSessionStore::storeAnswer(const QString& sessionId, const Answer& answer)
{
    const EventRecord message = newMessageRow(sessionId, QStringLiteral("assistant"), answer.content);
    try {
        m_db.write([&](Database& db) {
            // Inserted before the session is looked up: if the session was deleted while the
            // question ran, the message is kept and the totals are left out.
            Records::insert(db, message);
            std::optional<EventRecord> session = fetchLiveSession(db, sessionId);
            if (!session)
                return;
            // Totals grow with each answer: a stored cost of 0.5 and a reported 0.25 give 0.75. A
            // key not yet there counts as 0.
            const auto add = [&](const QString& key, double reported) {
                session->setMeta(key, QJsonValue(session->metaDouble(key).value_or(0) + reported));
            };
            add(QStringLiteral("cost"), answer.cost);
            add(QStringLiteral("turns"), answer.turns);
            add(QStringLiteral("durationMs"), answer.durationMs);
            // Replaced rather than added to; an answer without an id leaves the former one for the
            // next question.
            if (answer.claudeSessionId)
                session->setMeta(QStringLiteral("claudeSessionId"), QJsonValue(*answer.claudeSessionId));
            // The row written back was fetched in this same write, so the totals do not rest on an
            // earlier read.
            Records::update(db, *session);
        });
        return true;
    } catch (...) {
        return false;
    }
}
