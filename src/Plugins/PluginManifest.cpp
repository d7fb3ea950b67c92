/*
 * Turns a plug-in manifest between JSON and PluginManifest, and judges whether its contents are
 * acceptable. Decoding goes from bytes to a JSON object to typed fields through Reader, which
 * remembers the first type error so that one check at the end is enough. Encoding goes through
 * ObjectWriter, which appends to a single byte buffer and closes each object when its writer goes
 * out of scope. Decoding checks types and required keys only; validate() is a separate call that
 * checks the values and returns its findings as messages. The name and target checks share one
 * table of code points that show nothing.
 */
#include "PluginManifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

namespace {

// Reads one key of a JSON object by its expected type. Absent and null give
// nothing; a value of another type is an error.
class Reader {
public:
    // The prefix is put before the key in error messages, so a bad "own" inside "channels" is
    // reported as "channels.own".
    Reader(const QJsonObject& object, QString prefix) : m_object(object), m_prefix(std::move(prefix)) {}

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Nothing comes back both for an absent key and for a wrong type; only failed() tells the two
    // apart.
    std::optional<QString> optionalString(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            return fail(key, QStringLiteral("a string")), std::nullopt;
        return value.toString();
    }
    // A required key. When it is absent or null an error is recorded and an empty string returned,
    // so the caller can go on reading and check failed() once at the end.
    QString string(const QString& key)
    {
        auto value = optionalString(key);
        if (!value && !failed())
            fail(key, QStringLiteral("a string"));
        return value.value_or(QString());
    }
    std::optional<qint64> optionalInteger(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        // toInteger gives its fallback for fractions and numbers beyond 64
        // bits; two fallbacks tell that apart from a value equal to one.
        const qint64 number = value.toInteger(0);
        // For 7 both calls give 7 and the value is accepted. For 1.5 they give 0 and 1, which
        // differ, so it is refused.
        if (!value.isDouble() || number != value.toInteger(1))
            return fail(key, QStringLiteral("an integer")), std::nullopt;
        return number;
    }
    // An absent key gives nothing while an empty array gives an empty list; encoded() relies on
    // that difference to write back what was read.
    std::optional<QStringList> optionalStrings(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isArray())
            return fail(key, QStringLiteral("an array of strings")), std::nullopt;
        QStringList strings;
        for (const QJsonValue& element : value.toArray()) {
            // One element of another type refuses the whole list; the strings gathered before it
            // are dropped.
            if (!element.isString())
                return fail(key, QStringLiteral("an array of strings")), std::nullopt;
            strings.append(element.toString());
        }
        return strings;
    }
    QStringList strings(const QString& key)
    {
        auto value = optionalStrings(key);
        if (!value && !failed())
            fail(key, QStringLiteral("an array of strings"));
        return value.value_or(QStringList());
    }
    // An optional nested object; `present` tells whether one was there.
    QJsonObject optionalObject(const QString& key, bool* present)
    {
        // The flag is cleared before any return, so the caller can reuse one variable for several
        // keys. A value of the wrong type leaves it false too, and the caller then skips the
        // nested reads.
        const QJsonValue value = m_object.value(key);
        *present = false;
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isObject())
            return fail(key, QStringLiteral("an object")), QJsonObject();
        *present = true;
        return value.toObject();
    }
    // Carries a nested reader's error up to this one. Call it after the last nested read, since a
    // later nested failure would go unnoticed; an error already held here is kept.
    void adopt(const Reader& nested)
    {
        if (nested.failed() && !failed())
            m_error = nested.error();
    }

private:
    void fail(const QString& key, const QString& expected)
    {
        // Only the first failure is kept, so the message names the first bad key in the order
        // fromJson() reads them.
        if (!failed())
            m_error = QStringLiteral("\"%1%2\" must be %3").arg(m_prefix, key, expected);
    }

    // A reference, not a copy: the JSON object must outlive the reader.
    const QJsonObject& m_object;
    QString m_prefix;
    // Empty means that no read has failed.
    QString m_error;
};

// Compact JSON written key by key, so the keys keep the order they are
// written in.
class ObjectWriter {
public:
    // The opening brace is written here and the closing one by the destructor, so the writer's
    // scope is the extent of the JSON object. Nothing else may write to the buffer after a nested
    // writer's parent until that nested writer is gone.
    explicit ObjectWriter(QByteArray& out) : m_out(out) { m_out += '{'; }
    ~ObjectWriter() { m_out += '}'; }

    void string(const char* key, const QString& value)
    {
        name(key);
        quoted(m_out, value);
    }
    void integer(const char* key, qint64 value)
    {
        name(key);
        m_out += QByteArray::number(value);
    }
    void strings(const char* key, const QStringList& values)
    {
        name(key);
        m_out += '[';
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (i > 0)
                m_out += ',';
            quoted(m_out, values[i]);
        }
        m_out += ']';
    }
    // Starts a nested object under `key`; the caller writes it next.
    void name(const char* key)
    {
        // The comma goes before each key but the first, so optional keys can be left out without
        // leaving a stray one behind.
        if (!m_first)
            m_out += ',';
        m_first = false;
        quoted(m_out, QString::fromLatin1(key));
        m_out += ':';
    }

    // Writes the text as a JSON string in UTF-8. Working byte by byte is sound because the bytes
    // of a multi-byte character are all 0x80 or above and cannot be mistaken for a quote, a
    // backslash or a control.
    static void quoted(QByteArray& out, const QString& text)
    {
        out += '"';
        for (const char c : text.toUtf8()) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += QByteArray("\\u00") + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
                else
                    out += c;
            }
        }
        out += '"';
    }

private:
    // The buffer is shared by nested writers and must outlive them all.
    QByteArray& m_out;
    bool m_first = true;
};

// "+" or "-" optionally, then one or more ASCII digits, within 64 bits.
bool isSignedInteger(const QString& piece)
{
    // The number of sign characters to skip. A piece that is empty or only a sign has no digits
    // after it and is refused by the next test.
    const qsizetype start = piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (piece.size() == start)
        return false;
    for (qsizetype i = start; i < piece.size(); ++i) {
        if (piece[i] < QLatin1Char('0') || piece[i] > QLatin1Char('9'))
            return false;
    }
    // The characters are known to be digits by now, so the conversion can fail only on overflow:
    // 9223372036854775807 passes and 9223372036854775808 does not.
    bool ok = false;
    piece.toLongLong(&ok, 10);
    return ok;
}

// Accepts one or more dotted integers. Empty parts are dropped before the test, so "1" and "1..2"
// pass; "1.0.0-beta" fails because "0-beta" is not a number, and "." fails because no part is
// left.
bool isValidVersion(const QString& version)
{
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return !pieces.isEmpty() && std::all_of(pieces.begin(), pieces.end(), isSignedInteger);
}

bool isRelativeWithoutParent(const QString& path)
{
    // Two dots are refused anywhere in the path, not just as a whole component, so "a..b.js" is
    // refused along with "../a.js".
    return !path.contains(QStringLiteral("..")) && !path.startsWith(QLatin1Char('/'));
}

// Blank to the eye: tabs and spacing of any width (an ideographic space
// looks as empty as a plain one).
bool isBlank(const QString& text)
{
    // Goes by code points, and empty text counts as blank because the loop never runs.
    for (const char32_t c : text.toUcs4()) {
        if (c != U'\t' && QChar::category(c) != QChar::Separator_Space)
            return false;
    }
    return true;
}

// Both ends belong to the range; a single character has the same value twice.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Unicode's Default_Ignorable_Code_Point property, then the blanks that are
// letters or symbols and are not in it.
constexpr CodePointRange showingNothing[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0x2800, 0x2800}, // braille pattern blank
};

// "Plugin name cannot be empty", or that it holds what shows nothing.
void checkShownText(const QString& what, const QString& text, QStringList& problems)
{
    // At most one problem is added for each text, and blankness is tested first.
    if (isBlank(text)) {
        problems << QStringLiteral("Plugin %1 cannot be empty").arg(what);
    } else if (const std::optional<char32_t> hidden = PluginManifest::firstCharacterShowingNothing(text)) {
        // The code point is padded to at least four hex digits: 0xAD is reported as U+00AD, while
        // 0xE0001 keeps its five.
        problems << QStringLiteral("Plugin %1 holds a character that shows nothing (U+%2)")
                        .arg(what, QString::number(uint(*hidden), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }
}

QString quotedValue(const QString& value)
{
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

// A name past the length cap is quoted by its start only: the message goes
// to the log and the page, and must not carry megabytes of it along.
QString quotedStart(const QString& name)
{
    // The cut is at half the length cap, and the ellipsis shows that the name goes on.
    return quotedValue(name.left(PluginManifest::maximumTargetLength / 2) + QChar(0x2026));
}

QString tooLongMessage(const QString& what, const QString& name)
{
    return QStringLiteral("%1 %2 is longer than %3 characters").arg(what, quotedStart(name)).arg(PluginManifest::maximumTargetLength);
}

// Whether the list fits the cap on the number of names; one message when
// it does not, in place of one per entry.
bool fitsCount(const QStringList& names, const QString& what, QStringList& problems)
{
    // A list of exactly the maximum size still fits. Callers must skip the entries when this
    // returns false, or the message would be followed by one for each bad entry.
    if (names.size() <= PluginManifest::maximumTargetsPerList)
        return true;
    problems << QStringLiteral("Too many %1: %2, at most %3").arg(what).arg(names.size()).arg(PluginManifest::maximumTargetsPerList);
    return false;
}

} // namespace

// Reads every field even after a failure and discards the result at the end. Keys not read here
// are ignored, and `error` is written only on failure and may be null.
std::optional<PluginManifest> PluginManifest::fromJson(const QJsonObject& object, QString* error)
{
    Reader reader(object, {});
    PluginManifest manifest;
    manifest.manifestVersion = reader.optionalInteger(QStringLiteral("manifestVersion"));
    manifest.id = reader.string(QStringLiteral("id"));
    manifest.name = reader.string(QStringLiteral("name"));
    manifest.version = reader.string(QStringLiteral("version"));
    manifest.description = reader.string(QStringLiteral("description"));
    manifest.author = reader.string(QStringLiteral("author"));
    manifest.entry = reader.string(QStringLiteral("entry"));
    manifest.icon = reader.optionalString(QStringLiteral("icon"));
    manifest.permissions = reader.strings(QStringLiteral("permissions"));

    bool present = false;
    const QJsonObject channels = reader.optionalObject(QStringLiteral("channels"), &present);
    if (present) {
        Reader nested(channels, QStringLiteral("channels."));
        manifest.channels = ChannelPermissions{nested.optionalStrings(QStringLiteral("own")),
                                               nested.optionalStrings(QStringLiteral("read")),
                                               nested.optionalStrings(QStringLiteral("write"))};
        // Adopted before the next key is read, so a fault inside "channels" is reported ahead of
        // one in "backend".
        reader.adopt(nested);
    }
    const QJsonObject backend = reader.optionalObject(QStringLiteral("backend"), &present);
    if (present) {
        Reader nested(backend, QStringLiteral("backend."));
        PluginBackend decoded;
        decoded.runtime = nested.string(QStringLiteral("runtime"));
        decoded.script = nested.string(QStringLiteral("script"));
        decoded.port = nested.optionalInteger(QStringLiteral("port"));
        decoded.deps = nested.optionalString(QStringLiteral("deps"));
        manifest.backend = decoded;
        reader.adopt(nested);
    }
    manifest.capturesKeys = reader.optionalStrings(QStringLiteral("capturesKeys"));
    manifest.exports = reader.optionalStrings(QStringLiteral("exports"));

    if (reader.failed()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return manifest;
}

// Fails in three ways, each with its own message: bytes that do not parse, a document that is not
// an object (an array, for instance), and a field of the wrong type.
std::optional<PluginManifest> PluginManifest::fromJson(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("The manifest is not a JSON object");
        return std::nullopt;
    }
    return fromJson(document.object(), error);
}

// Writes the keys in a fixed order and leaves out optional fields that are not set. A set but
// empty list is written as [], so decoding the result gives the same fields.
QByteArray PluginManifest::encoded() const
{
    QByteArray out;
    {
        // The inner block ends the writer's life, and so adds the closing brace, before the buffer
        // is returned.
        ObjectWriter object(out);
        if (manifestVersion)
            object.integer("manifestVersion", *manifestVersion);
        object.string("id", id);
        object.string("name", name);
        object.string("version", version);
        object.string("description", description);
        object.string("author", author);
        object.string("entry", entry);
        if (icon)
            object.string("icon", *icon);
        object.strings("permissions", permissions);
        if (channels) {
            object.name("channels");
            // Appends to the same buffer right after the key. Its brace is closed at the end of
            // this branch, before the outer writer adds another key.
            ObjectWriter nested(out);
            if (channels->own)
                nested.strings("own", *channels->own);
            if (channels->read)
                nested.strings("read", *channels->read);
            if (channels->write)
                nested.strings("write", *channels->write);
        }
        if (backend) {
            object.name("backend");
            ObjectWriter nested(out);
            nested.string("runtime", backend->runtime);
            nested.string("script", backend->script);
            if (backend->port)
                nested.integer("port", *backend->port);
            if (backend->deps)
                nested.string("deps", *backend->deps);
        }
        if (capturesKeys)
            object.strings("capturesKeys", *capturesKeys);
        if (exports)
            object.strings("exports", *exports);
    }
    return out;
}

// An empty list gives "[]".
QByteArray PluginManifest::encodeList(const QList<PluginManifest>& manifests)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < manifests.size(); ++i) {
        if (i > 0)
            out += ',';
        out += manifests[i].encoded();
    }
    return out + ']';
}

// Goes through encoded() so that both forms hold the same keys by the same rules. The written key
// order is not kept in a QJsonObject.
QJsonObject PluginManifest::toJson() const
{
    return QJsonDocument::fromJson(encoded()).object();
}

bool PluginManifest::isValidId(const QString& id)
{
    // Written out rather than as a regular expression: "$" there also
    // matches before a final line feed, which would let "notes\n" through.
    if (id.isEmpty() || id.startsWith(QLatin1Char('-')) || id.endsWith(QLatin1Char('-')))
        return false;
    // Compares against ASCII ranges, so capitals, accented letters, dots, slashes and underscores
    // are all refused. Hyphens inside are free: "my-notes" and "my--notes" both pass.
    for (const QChar c : id) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
        if (!allowed)
            return false;
    }
    return true;
}

// Collects every problem instead of stopping at the first; an empty list means that none of these
// checks objected.
QStringList PluginManifest::validate() const
{
    // Differs from reservedIds(): "notes", "claude", "files" and "spanish" are permissions but may
    // also be plug-in ids, while "agents" and "system" are reserved but are no permissions.
    static const QSet<QString> knownPermissions{
        QStringLiteral("helper"), QStringLiteral("clipboard"), QStringLiteral("images"), QStringLiteral("voice"),
        QStringLiteral("notes"),  QStringLiteral("claude"),    QStringLiteral("settings"), QStringLiteral("plugins"),
        QStringLiteral("events"), QStringLiteral("files"),     QStringLiteral("spanish")};

    QStringList problems;
    if (!isValidId(id))
        problems << QStringLiteral("Invalid plugin id %1: must be lowercase alphanumeric with hyphens").arg(quotedValue(id));
    if (!isRelativeWithoutParent(entry))
        problems << QStringLiteral("Invalid entry %1: must be relative path without '..'").arg(quotedValue(entry));
    if (!isValidVersion(version))
        problems << QStringLiteral("Invalid version %1: expected SemVer format (e.g. 1.0.0)").arg(quotedValue(version));
    // Both are shown in the consent alert.
    checkShownText(QStringLiteral("name"), name, problems);
    checkShownText(QStringLiteral("author"), author, problems);
    if (fitsCount(permissions, QStringLiteral("permissions"), problems)) {
        for (const QString& permission : permissions) {
            // Length is tested before the lookup, so an over-long name is quoted by its start and
            // never in full.
            if (permission.size() > maximumTargetLength)
                problems << tooLongMessage(QStringLiteral("Permission"), permission);
            else if (!knownPermissions.contains(permission))
                problems << QStringLiteral("Unknown permission ") + quotedValue(permission);
        }
    }
    // Compares the whole id: "helper" is refused, "helper-tools" is not. "_system" gets two
    // messages, as its underscore already fails isValidId().
    if (reservedIds().contains(id))
        problems << QStringLiteral("Plugin id ") + quotedValue(id) + QStringLiteral(" is a reserved namespace");
    if (channels) {
        const QStringList own = channels->own.value_or(QStringList());
        if (fitsCount(own, QStringLiteral("channels to own"), problems)) {
            for (const QString& channel : own) {
                // An owned channel must be well formed and also lie in the plug-in's own
                // namespace: for the id "notes", "notes.daily" passes and "files.daily" does not.
                if (channel.size() > maximumTargetLength)
                    problems << tooLongMessage(QStringLiteral("Channel"), channel);
                else if (!isWellFormedTarget(channel) || !isOwnedBy(channel, id))
                    problems << QStringLiteral("Channel ") + quotedValue(channel) + QStringLiteral(" is not this plugin's to own");
            }
        }
        const QStringList read = channels->read.value_or(QStringList());
        const QStringList write = channels->write.value_or(QStringList());
        const bool readFits = fitsCount(read, QStringLiteral("channels to read"), problems);
        const bool writeFits = fitsCount(write, QStringLiteral("channels to write"), problems);
        // The two lists are capped separately, then checked together. One over its cap is replaced
        // by an empty list, so the other is still checked. Ownership is not required here, since a
        // plug-in may ask for channels outside its namespace.
        for (const QString& channel : (readFits ? read : QStringList()) + (writeFits ? write : QStringList())) {
            if (channel.size() > maximumTargetLength)
                problems << tooLongMessage(QStringLiteral("Channel"), channel);
            else if (!isWellFormedTarget(channel))
                problems << QStringLiteral("Channel ") + quotedValue(channel) + QStringLiteral(" is not a valid target");
        }
    }
    if (backend) {
        if (backend->runtime != QStringLiteral("python3") && backend->runtime != QStringLiteral("node"))
            problems << QStringLiteral("Unknown backend runtime ") + quotedValue(backend->runtime);
        // The same path rule as for the entry.
        if (!isRelativeWithoutParent(backend->script))
            problems << QStringLiteral("Invalid backend script path ") + quotedValue(backend->script);
    }
    return problems;
}

// Accepts a plain name or a wildcard such as "notes.*". A leading star is refused, so no target
// can stand for everything.
bool PluginManifest::isWellFormedTarget(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('*')))
        return false;
    // Names are shown to the user in the consent alert and stored as
    // grants: a character that hides, reorders or breaks text (controls,
    // format characters, line and paragraph separators) or spacing that
    // looks like a plain space would make the alert say something else.
    // Letters of any script and other punctuation stay allowed.
    for (const char32_t c : name.toUcs4()) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Separator_Space:
            return false;
        default:
            break;
        }
    }
    // Needed besides the categories above, because some characters that show nothing are classed
    // as letters, marks or symbols; U+3164, for one, is a letter.
    if (firstCharacterShowingNothing(name))
        return false;
    // A name with a star must end in ".*": "notes.*" passes, while "notes*" and "notes.*.x" do
    // not.
    return !name.contains(QLatin1Char('*')) || name.endsWith(QStringLiteral(".*"));
}

std::optional<char32_t> PluginManifest::firstCharacterShowingNothing(const QString& text)
{
    // Code points and not QChar units, because the table reaches beyond U+FFFF, where a character
    // takes two units and neither would match. The result is the first hit in text order, not
    // table order.
    for (const char32_t c : text.toUcs4()) {
        for (const CodePointRange& range : showingNothing) {
            if (c >= range.first && c <= range.last)
                return c;
        }
    }
    return std::nullopt;
}

bool PluginManifest::isOwnedBy(const QString& channel, const QString& pluginId)
{
    // The dot is part of the prefix, so "notes" owns "notes.daily" but not "notes-extra.daily".
    // Ids hold no dots, so one plug-in's namespace cannot lie inside another's.
    return channel == pluginId || channel == pluginId + QStringLiteral(".*") ||
           channel.startsWith(pluginId + QLatin1Char('.'));
}

const QSet<QString>& PluginManifest::reservedIds()
{
    // A plug-in with one of these ids would count as owner of all channels under it, "system.*"
    // for instance, by the rule in isOwnedBy(). The set is built once, on first use, and returned
    // by reference.
    static const QSet<QString> ids{
        QStringLiteral("helper"),   QStringLiteral("clipboard"), QStringLiteral("images"), QStringLiteral("voice"),
        QStringLiteral("settings"), QStringLiteral("plugins"),   QStringLiteral("events"), QStringLiteral("agents"),
        QStringLiteral("system"),   QStringLiteral("_system")};
    return ids;
}
