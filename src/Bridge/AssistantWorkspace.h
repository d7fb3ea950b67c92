#pragma once

#include "Bridge/CallReply.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// The assistant's session workspaces: one folder per chat session under
// the workspaces root (Application Support/Quarvelline/claude_workspaces),
// each with its generated CLAUDE.md, and the files the page attaches,
// lists, reads, writes and removes there. Plain file-system work on the
// calling thread; every operation answers what the claude namespace sends.
//
// Containment is decided twice: on the path as written ("." and ".."
// resolved lexically) and on where its links lead. The assistant can make
// links inside its workspace; none of them takes an operation outside:
// a folder on the way is followed only while it stays inside, a link as the
// last component is read only when it points inside, and is replaced by a
// write and removed by a remove without touching its target.
class AssistantWorkspace {
public:
    // Reads and writes of one workspace file stop at this size.
    static constexpr qint64 maxFileBytes = 64ll * 1024 * 1024;

    // The workspaces root; not created here.
    static QString root();
    // Whether the path lies at or under the root, as written and as its
    // links lead. A relative path never does.
    static bool isInsideWorkspaceRoot(const QString& path);
    // The location of `fileName` (a name or a relative path; a leading "/"
    // counts as relative) inside the workspace, with the links of its
    // folders resolved; none when it leaves the workspace, names the
    // workspace itself or holds a NUL character.
    static std::optional<QString> resolveWorkspacePath(const QString& workspaceDir, const QString& fileName);
    // Rewrites the workspace's CLAUDE.md from its current contents, keeping
    // the assistant's progress section; failures are ignored.
    static void updateClaudeMd(const QString& workspaceDir);

    // Creates the session's folder (the last "/"-separated part of the id)
    // with its parents, writes its CLAUDE.md and answers {"workspaceDir"}.
    // An id ending in "", "." or ".." names no folder and creates nothing.
    static CallReply createWorkspace(const QString& sessionId);
    // {name, path, size} of every item directly inside, hidden ones left
    // out, in the order the file system gives them; empty when unreadable.
    static QJsonArray listFiles(const QString& workspaceDir);
    // {content, isText}: images as a data URL, other files as UTF-8 text
    // ("" when not valid UTF-8).
    static CallReply readFile(const QString& workspaceDir, const QString& fileName);
    // Replaces the file with `content` in UTF-8 and rewrites CLAUDE.md;
    // missing folders are not made.
    static CallReply writeFile(const QString& workspaceDir, const QString& fileName, const QString& content);
    // Removes the item (a folder with its contents; a link, never its
    // target); failures are ignored. Rewrites CLAUDE.md.
    static CallReply removeFile(const QString& workspaceDir, const QString& fileName);
    // Copies each chosen file into the workspace under its own name,
    // replacing what is there (a file chosen from the workspace stays as
    // it is); a file that fails is logged and left out.
    // CLAUDE.md is the caller's business.
    static QJsonArray attachFiles(const QString& workspaceDir, const QStringList& chosen);

    // "Claude Chat - " + the id's first 8 characters ("/" made "-"; "chat"
    // without an id) + ".md".
    static QString shareFileName(const std::optional<QString>& sessionId);
    // Writes the transcript to the share file in the temporary folder,
    // replacing an earlier one, and answers its path; a failure is ignored.
    static QString writeShareFile(const QString& text, const std::optional<QString>& sessionId);

    // The media type a readWorkspaceFile answers an image with, by the
    // name's extension in any letter case; none for other files.
    static std::optional<QString> imageMediaType(const QString& fileName);
};
