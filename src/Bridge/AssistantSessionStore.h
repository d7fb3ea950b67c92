#pragma once

#include "Database/EventRecord.h"
#include "Sync/SyncService.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

class Database;
class DatabasePool;

// The assistant's sessions and their messages as rows of the event table:
// a session is a "claude.sessions" row, its messages live in the channel
// "claude.session-<id>.messages". Every method runs its reads and writes
// synchronously on the calling thread and answers with a value or an error
// text; broadcasts and pushes are the caller's business.
//
// Only rows of "claude.sessions" count as sessions: an id that names any
// other event (a clipboard item, a note) answers as an unknown session, so
// the assistant's remote methods never read, mark or delete other data.
class AssistantSessionStore {
public:
    using Result = SyncService::RPCResult;

    static inline const QString sessionsChannel = QStringLiteral("claude.sessions");
    static constexpr int defaultListLimit = 50;

    // `workspacesRoot`: the folder holding one working folder per session.
    AssistantSessionStore(DatabasePool& db, QString workspacesRoot);

    // Application Support/Quarvelline/claude_workspaces.
    static QString defaultWorkspacesRoot();
    // "claude.session-" + id + ".messages".
    static QString messagesChannel(const QString& sessionId);

    // New rows of this device, made now, with a new upper-case UUID.
    static EventRecord newSessionRow();
    static EventRecord newMessageRow(const QString& sessionId, const QString& author, const QString& content);

    // The live session row with that id; nothing for a row of another channel.
    static std::optional<EventRecord> fetchLiveSession(Database& db, const QString& sessionId);
    // The session's live messages, oldest first.
    static std::vector<EventRecord> fetchLiveMessages(Database& db, const QString& sessionId);
    // Inserts the message and moves the session's `updatedAt`, in the
    // caller's write.
    static void appendMessage(Database& db, const EventRecord& message, const QString& sessionId);

    Result listSessions(const QJsonObject& args);
    Result getSession(const QJsonObject& args);
    // `created` receives the new id when the row was stored.
    Result createSession(const QJsonObject& args, QString* created);
    Result addMessage(const QJsonObject& args);
    Result toggleFavorite(const QJsonObject& args);
    // Marks the session and its messages deleted and removes its working
    // folder when that lies strictly inside the workspaces root (no link on
    // the way); any other folder is left alone and logged.
    Result deleteSession(const QJsonObject& args);
    // The user's message of "sendInput", stored with the session's
    // `updatedAt` moved; true when written.
    bool storeInput(const QString& sessionId, const QString& text);

    // What a question sends along with its prompt: the back end's own
    // session id when the session has one, the project folder (the
    // session's working folder, else `homeDir`) and every live message as
    // {"role", "content"}. Read failures leave what was read so far.
    struct QuestionContext {
        std::optional<QString> claudeSessionId;
        QString projectDir;
        QJsonArray history;
    };
    QuestionContext questionContext(const QString& sessionId, const QString& homeDir);
    // One finished question: the answer stored as the assistant's message
    // and the reported figures added to the session's sums (as doubles),
    // the back end's session id kept when reported; one write, true when
    // it committed.
    struct Answer {
        QString content;
        double cost = 0;
        double turns = 0;
        double durationMs = 0;
        std::optional<QString> claudeSessionId;
    };
    bool storeAnswer(const QString& sessionId, const Answer& answer);

    // Whether `path` names a folder strictly inside the workspaces root,
    // reached without following a link.
    bool isRemovableWorkspace(const QString& path) const;

private:
    DatabasePool& m_db;
    QString m_workspacesRoot;
};
