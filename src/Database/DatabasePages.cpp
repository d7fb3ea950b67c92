#include "DatabasePages.h"

#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sqlite3.h>
#include <unistd.h>

// The layout read here is that of https://www.sqlite.org/fileformat2.html.
// Pages are read as this application writes them, without reserved bytes at
// their ends: a header that says otherwise is damaged (see readablePageSize).

namespace {

constexpr int smallestPageSize = 512;
constexpr int largestPageSize = 65536;
// What a record may hold at most (SQLite's own upper limit of columns and
// of a value's length).
constexpr int mostColumns = 32767;
constexpr qint64 longestPayload = 2147483647;

// Page types: interior and leaf pages of index trees and of table trees.
constexpr uchar indexInterior = 2;
constexpr uchar tableInterior = 5;
constexpr uchar indexLeaf = 10;
constexpr uchar tableLeaf = 13;

quint32 read32(const uchar* bytes)
{
    return qFromBigEndian<quint32>(bytes);
}

int read16(const uchar* bytes)
{
    return qFromBigEndian<quint16>(bytes);
}

bool isPageSize(int size)
{
    return size >= smallestPageSize && size <= largestPageSize && (size & (size - 1)) == 0;
}

// A varint of the file: 1 to 9 bytes, 7 bits from each but the ninth, which
// gives all 8. Its length, or 0 when it runs past `end`.
int readVarint(const uchar* bytes, const uchar* end, quint64* value)
{
    quint64 result = 0;
    for (int i = 0; i < 9; ++i) {
        if (bytes + i >= end)
            return 0;
        if (i == 8) {
            *value = (result << 8) | bytes[i];
            return 9;
        }
        result = (result << 7) | (bytes[i] & 0x7f);
        if (!(bytes[i] & 0x80)) {
            *value = result;
            return i + 1;
        }
    }
    return 0;
}

// Whether the bytes at `page` (of `pageSize` bytes, its tree header at
// `offset`: 100 on the first page) lay out a tree page of a file of
// `pageCount` pages.
bool parsesAsTreePage(const uchar* page, int pageSize, int offset, qint64 pageCount)
{
    const uchar type = page[offset];
    if (type != indexInterior && type != tableInterior && type != indexLeaf && type != tableLeaf)
        return false;
    const bool interior = type == indexInterior || type == tableInterior;
    const int treeHeader = interior ? 12 : 8;
    const int cells = read16(page + offset + 3);
    const int contentStart = read16(page + offset + 5) == 0 ? 65536 : read16(page + offset + 5);
    const int pointersEnd = offset + treeHeader + 2 * cells;
    if (pointersEnd > contentStart || contentStart > pageSize || page[offset + 7] > 60)
        return false;
    const int freeBlock = read16(page + offset + 1);
    if (freeBlock != 0 && (freeBlock < contentStart || freeBlock > pageSize - 4))
        return false;
    if (interior) {
        const quint32 rightChild = read32(page + offset + 8);
        if (rightChild < 2 || rightChild > pageCount)
            return false;
    }
    for (int i = 0; i < cells; ++i) {
        const int pointer = read16(page + offset + treeHeader + 2 * i);
        if (pointer < contentStart || pointer >= pageSize)
            return false;
    }
    return true;
}

// The value of one column of a record: `type` is its serial type.
QVariant recordValue(quint64 type, const uchar* bytes, qint64 length)
{
    switch (type) {
    case 0:
        return QVariant();
    case 8:
        return QVariant(qint64(0));
    case 9:
        return QVariant(qint64(1));
    case 7:
        return QVariant(std::bit_cast<double>(qFromBigEndian<quint64>(bytes)));
    default:
        break;
    }
    if (type <= 6) {
        // Big-endian two's complement of 1, 2, 3, 4, 6 or 8 bytes.
        quint64 value = (bytes[0] & 0x80) ? ~quint64(0) : 0;
        for (qint64 i = 0; i < length; ++i)
            value = (value << 8) | bytes[i];
        return QVariant(qint64(value));
    }
    const char* data = reinterpret_cast<const char*>(bytes);
    if (type % 2 == 1)
        return QVariant(QString::fromUtf8(data, length));
    return QVariant(QByteArray(data, length));
}

// The values of a record (the payload of a table row), or false when the
// bytes do not lay out as one.
bool decodeRecord(const QByteArray& payload, QVariantList* values)
{
    const auto* start = reinterpret_cast<const uchar*>(payload.constData());
    const uchar* end = start + payload.size();
    quint64 headerLength = 0;
    const int lengthBytes = readVarint(start, end, &headerLength);
    if (lengthBytes == 0 || headerLength < quint64(lengthBytes) || headerLength > quint64(payload.size()))
        return false;
    const uchar* types = start + lengthBytes;
    const uchar* typesEnd = start + headerLength;
    const uchar* body = typesEnd;
    while (types < typesEnd) {
        quint64 type = 0;
        const int typeBytes = readVarint(types, typesEnd, &type);
        if (typeBytes == 0 || values->size() >= mostColumns || type == 10 || type == 11)
            return false;
        types += typeBytes;
        static constexpr qint64 integerLengths[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
        const quint64 length = type < 10 ? quint64(integerLengths[type]) : (type - 12) / 2;
        if (length > quint64(end - body))
            return false;
        values->append(recordValue(type, body, qint64(length)));
        body += length;
    }
    return body == end;
}

// Adds the words of `bytes` (a multiple of 8 long) to the running checksum
// of a write-ahead log.
void addLogChecksum(const uchar* bytes, int length, bool bigEndianWords, quint32* first, quint32* second)
{
    for (int i = 0; i + 8 <= length; i += 8) {
        const quint32 a = bigEndianWords ? qFromBigEndian<quint32>(bytes + i) : qFromLittleEndian<quint32>(bytes + i);
        const quint32 b = bigEndianWords ? qFromBigEndian<quint32>(bytes + i + 4) : qFromLittleEndian<quint32>(bytes + i + 4);
        *first += a + *second;
        *second += b + *first;
    }
}

constexpr int logHeaderSize = 32;
constexpr int logFrameHeaderSize = 24;

// The page size of the log whose first bytes are `header`, when they are a
// whole log header, or 0.
int logHeaderPageSize(const uchar* header)
{
    const quint32 magic = read32(header);
    if ((magic & ~quint32(1)) != 0x377f0682 || read32(header + 4) != 3007000)
        return 0;
    quint32 first = 0;
    quint32 second = 0;
    addLogChecksum(header, 24, magic & 1, &first, &second);
    if (first != read32(header + 24) || second != read32(header + 28))
        return 0;
    const int pageSize = int(read32(header + 8));
    return isPageSize(pageSize) ? pageSize : 0;
}

// Whether the `length` bytes at `at` of the file `fd` hold data: a hole of a
// sparse file reads as zeros, which lay out no page, and reading it costs as
// much as reading data.
bool holdsData(int fd, qint64 at, qint64 length)
{
    const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
    if (data < 0)
        return errno != ENXIO;
    return qint64(data) < at + length;
}

// The page sizes under which the file's pages lay out as tree pages, those
// under which most do first. With half the true size every other supposed
// page is the middle of one; with any other size than a multiple of it, the
// bytes at the supposed page starts are text or numbers that lay out no
// page. The first page, whose tree follows the header, counts like the
// others: it may be damaged too.
QList<int> pageSizesFromLayout(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < DatabasePages::headerSize)
        return {};
    const qint64 size = file.size();
    const uchar* data = file.map(0, size);
    if (!data)
        return {};
    std::vector<std::pair<qint64, int>> scored;
    for (int pageSize = smallestPageSize; pageSize <= largestPageSize; pageSize *= 2) {
        if (size < pageSize || size % pageSize != 0)
            continue;
        const qint64 pages = size / pageSize;
        qint64 score = parsesAsTreePage(data, pageSize, DatabasePages::headerSize, pages) ? 1 : 0;
        // A sample of a few thousand pages tells as well as all of them.
        const qint64 step = std::max<qint64>(1, (pages - 1) / 4096);
        for (qint64 page = 2; page <= pages; page += step)
            if (holdsData(file.handle(), (page - 1) * pageSize, pageSize) &&
                parsesAsTreePage(data + (page - 1) * pageSize, pageSize, 0, pages))
                ++score;
        if (score > 0)
            scored.emplace_back(-score, pageSize);
    }
    file.unmap(const_cast<uchar*>(data));
    std::sort(scored.begin(), scored.end());
    QList<int> sizes;
    for (const auto& [score, pageSize] : scored)
        sizes << pageSize;
    return sizes;
}

QByteArray headerOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray header = file.read(DatabasePages::headerSize);
    return header.size() == DatabasePages::headerSize ? header : QByteArray();
}

} // namespace

DatabasePages::DatabasePages(const QString& path, int pageSize) : m_file(path), m_pageSize(pageSize)
{
    if (!isPageSize(pageSize) || !m_file.open(QIODevice::ReadOnly))
        return;
    if (m_file.size() > 0)
        m_data = m_file.map(0, m_file.size());
    if (m_data)
        m_size = m_file.size();
    m_pageCount = quint32(std::min<qint64>(m_size / pageSize, std::numeric_limits<quint32>::max()));
    readLog(path + QStringLiteral("-wal"));
}

DatabasePages::~DatabasePages() = default;

// The frames of the log up to its last commit whose salts and checksums
// hold, as SQLite reads them; a frame past that was never committed.
void DatabasePages::readLog(const QString& logPath)
{
    m_log.setFileName(logPath);
    if (!m_log.open(QIODevice::ReadOnly) || m_log.size() < logHeaderSize + logFrameHeaderSize + m_pageSize)
        return;
    m_logData = m_log.map(0, m_log.size());
    if (!m_logData)
        return;
    if (logHeaderPageSize(m_logData) == 0) {
        // A log whose header no longer checks out is not read at all, by
        // SQLite or here: whatever it held that was not in the file yet is
        // lost, and how much is not known.
        m_logCutShort = true;
        return;
    }
    if (logHeaderPageSize(m_logData) != m_pageSize)
        return;
    const bool bigEndianWords = read32(m_logData) & 1;
    quint32 first = read32(m_logData + 24);
    quint32 second = read32(m_logData + 28);
    QHash<quint32, qint64> uncommitted;
    qint64 frame = logHeaderSize;
    const qint64 frameSize = logFrameHeaderSize + m_pageSize;
    quint32 highestLogged = 0;
    for (; frame + frameSize <= m_log.size(); frame += frameSize) {
        const uchar* bytes = m_logData + frame;
        if (std::memcmp(bytes + 8, m_logData + 16, 8) != 0)
            break;
        addLogChecksum(bytes, 8, bigEndianWords, &first, &second);
        addLogChecksum(bytes + logFrameHeaderSize, m_pageSize, bigEndianWords, &first, &second);
        const quint32 number = read32(bytes);
        if (number == 0 || first != read32(bytes + 16) || second != read32(bytes + 20))
            break;
        uncommitted.insert(number, frame + logFrameHeaderSize);
        if (const quint32 pagesAfter = read32(bytes + 4); pagesAfter != 0) {
            for (auto it = uncommitted.cbegin(); it != uncommitted.cend(); ++it)
                highestLogged = std::max(highestLogged, it.key());
            m_logged.insert(uncommitted);
            uncommitted.clear();
            // The count a commit names is believed only as far as the file
            // and the log hold pages: a damaged or made-up one (up to
            // 0xFFFFFFFF) would have every walk run through pages that are
            // not there.
            const quint64 held = std::max<quint64>(quint64(m_size / m_pageSize), highestLogged);
            m_pageCount = quint32(std::min<quint64>(pagesAfter, held));
        }
    }
    // A frame of this log's salts from the one that failed on, closing a
    // transaction (the failing one may close it itself): committed rows
    // SQLite no longer reads.
    for (; frame + frameSize <= m_log.size(); frame += frameSize) {
        const uchar* bytes = m_logData + frame;
        if (std::memcmp(bytes + 8, m_logData + 16, 8) == 0 && read32(bytes + 4) != 0) {
            m_logCutShort = true;
            break;
        }
    }
}

bool DatabasePages::pastDeadline() const
{
    if (!m_gaveUp && m_deadline && std::chrono::steady_clock::now() >= *m_deadline)
        m_gaveUp = true;
    return m_gaveUp;
}

std::vector<quint32> DatabasePages::pagesHeld() const
{
    std::vector<quint32> pages;
    const int fd = m_file.handle();
    qint64 at = 0;
    while (at < m_size) {
        // Holes of a sparse file read as zeros, which lay out no page.
        qint64 data = fd >= 0 ? qint64(::lseek(fd, off_t(at), SEEK_DATA)) : at;
        if (data < 0)
            data = errno == ENXIO ? m_size : at;
        qint64 hole = fd >= 0 && data < m_size ? qint64(::lseek(fd, off_t(data), SEEK_HOLE)) : m_size;
        if (hole < 0 || hole > m_size)
            hole = m_size;
        for (qint64 number = data / m_pageSize + 1; number <= m_pageCount && (number - 1) * m_pageSize < hole; ++number)
            pages.push_back(quint32(number));
        at = std::max(hole, data + 1);
        if (pastDeadline())
            break;
    }
    for (auto it = m_logged.cbegin(); it != m_logged.cend(); ++it)
        if (it.key() <= m_pageCount)
            pages.push_back(it.key());
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

const uchar* DatabasePages::page(quint32 number) const
{
    if (number == 0 || number > m_pageCount)
        return nullptr;
    if (const auto logged = m_logged.constFind(number); logged != m_logged.cend())
        return m_logData + *logged;
    const qint64 at = qint64(number - 1) * m_pageSize;
    return at + m_pageSize <= m_size ? m_data + at : nullptr;
}

int DatabasePages::TreePage::cellPointer(int index) const
{
    return read16(bytes + offset + (isLeaf() ? 8 : 12) + 2 * index);
}

bool DatabasePages::treePage(quint32 number, TreePage* out, bool remember) const
{
    const uchar* bytes = page(number);
    const int offset = number == 1 ? headerSize : 0;
    if (!bytes)
        return false;
    // A page named many times (a damaged tree may name one page from each
    // of its cells) is laid out once.
    const auto known = m_parsed.constFind(number);
    bool parses = false;
    if (known != m_parsed.cend()) {
        parses = *known;
    } else {
        ++m_pagesParsed;
        parses = parsesAsTreePage(bytes, m_pageSize, offset, m_pageCount);
        // Pages looked at once in passing (a scan of the whole file) are
        // not remembered, so that memory does not grow with the file.
        if (remember)
            m_parsed.insert(number, parses);
    }
    if (!parses)
        return false;
    out->bytes = bytes;
    out->number = number;
    out->offset = offset;
    out->type = bytes[offset];
    out->cells = read16(bytes + offset + 3);
    out->rightChild = out->isLeaf() ? 0 : read32(bytes + offset + 8);
    return true;
}

bool DatabasePages::walkTree(quint32 root, QSet<quint32>& reached, const std::function<void(const TreePage&)>& onLeaf) const
{
    bool whole = true;
    std::vector<quint32> pending{root};
    while (!pending.empty()) {
        if (pastDeadline())
            return false;
        const quint32 number = pending.back();
        pending.pop_back();
        if (reached.contains(number))
            continue;
        TreePage tree;
        if (!treePage(number, &tree)) {
            whole = false;
            continue;
        }
        reached.insert(number);
        if (tree.isLeaf()) {
            if (onLeaf)
                onLeaf(tree);
            continue;
        }
        const auto visit = [&](quint32 child) {
            if (reached.contains(child))
                return;
            if (const auto known = m_parsed.constFind(child); known != m_parsed.cend() && !*known)
                whole = false;
            else
                pending.push_back(child);
        };
        for (int i = 0; i < tree.cells; ++i) {
            const int at = tree.cellPointer(i);
            if (at + 4 > m_pageSize)
                whole = false;
            else
                visit(read32(tree.bytes + at));
        }
        visit(tree.rightChild);
    }
    return whole;
}

bool DatabasePages::tableCell(const TreePage& leaf, int index, qint64* rowid, QByteArray* payload) const
{
    const uchar* end = leaf.bytes + m_pageSize;
    const uchar* cell = leaf.bytes + leaf.cellPointer(index);
    quint64 size = 0;
    quint64 number = 0;
    const int sizeBytes = readVarint(cell, end, &size);
    const int numberBytes = sizeBytes ? readVarint(cell + sizeBytes, end, &number) : 0;
    if (numberBytes == 0 || size > quint64(std::min<qint64>(longestPayload, qint64(m_pageCount) * m_pageSize)))
        return false;
    // How much of the payload stays on the leaf, the rest going to a chain
    // of overflow pages, each holding all but its link to the next.
    const qint64 usable = m_pageSize;
    const qint64 mostLocal = usable - 35;
    const qint64 leastLocal = (usable - 12) * 32 / 255 - 23;
    qint64 local = qint64(size);
    if (local > mostLocal) {
        const qint64 spread = leastLocal + (qint64(size) - leastLocal) % (usable - 4);
        local = spread <= mostLocal ? spread : leastLocal;
    }
    const uchar* bytes = cell + sizeBytes + numberBytes;
    const bool overflows = qint64(size) > local;
    if (local + (overflows ? 4 : 0) > end - bytes)
        return false;
    // The chain is followed before anything is held for the payload, so that
    // a length the chain does not bear out costs no memory. Each overflow
    // page holds a part of one payload: a chain that comes back to a page,
    // or takes one another row read already, is damaged.
    std::vector<const uchar*> parts;
    QSet<quint32> chain;
    for (quint32 next = overflows ? read32(bytes + local) : 0; local + qint64(parts.size()) * (usable - 4) < qint64(size);) {
        const uchar* overflow = next >= 2 && !chain.contains(next) && !m_overflowUsed.contains(next) ? page(next) : nullptr;
        if (!overflow)
            return false;
        chain.insert(next);
        parts.push_back(overflow);
        next = read32(overflow);
    }
    payload->resize(qsizetype(size));
    std::memcpy(payload->data(), bytes, size_t(local));
    qint64 filled = local;
    for (const uchar* overflow : parts) {
        const qint64 part = std::min<qint64>(usable - 4, qint64(size) - filled);
        std::memcpy(payload->data() + filled, overflow + 4, size_t(part));
        filled += part;
    }
    m_overflowUsed.unite(chain);
    *rowid = qint64(number);
    return true;
}

QList<quint32> DatabasePages::roots(bool tablesOnly, QSet<quint32>& reached, bool* schemaWhole) const
{
    QList<quint32> found;
    // The list of tables is itself the table tree at page 1; its rows are
    // (type, name, table name, root page, SQL).
    *schemaWhole = walkTree(1, reached, [&](const TreePage& leaf) {
        if (leaf.type != tableLeaf)
            return;
        for (int i = 0; i < leaf.cells; ++i) {
            qint64 rowid = 0;
            QByteArray payload;
            QVariantList values;
            if (!tableCell(leaf, i, &rowid, &payload) || !decodeRecord(payload, &values) || values.size() != 5 ||
                values[3].typeId() != QMetaType::LongLong)
                continue;
            const qint64 root = values[3].toLongLong();
            if (root >= 2 && root <= m_pageCount && (!tablesOnly || values[0].toString() == QLatin1String("table")))
                found << quint32(root);
        }
    });
    return found;
}

// Pages on the free list once held rows that were deleted: they are no rows
// to bring back.
void DatabasePages::addFreeList(QSet<quint32>& reached) const
{
    const uchar* first = page(1);
    if (!first)
        return;
    const quint32 mostPerTrunk = quint32(m_pageSize / 4 - 2);
    quint32 trunk = read32(first + 32);
    for (quint32 seen = 0; seen < m_pageCount && trunk >= 2 && !reached.contains(trunk); ++seen) {
        const uchar* bytes = page(trunk);
        if (!bytes || read32(bytes + 4) > mostPerTrunk)
            return;
        reached.insert(trunk);
        for (quint32 i = 0; i < read32(bytes + 4); ++i)
            if (const quint32 leaf = read32(bytes + 8 + 4 * i); leaf >= 2 && leaf <= m_pageCount)
                reached.insert(leaf);
        trunk = read32(bytes);
    }
}

qint64 DatabasePages::rowsInTables() const
{
    QSet<quint32> reached;
    bool schemaWhole = true;
    qint64 rows = 0;
    for (const quint32 root : roots(true, reached, &schemaWhole))
        walkTree(root, reached, [&](const TreePage& leaf) { rows += leaf.cells; });
    return rows;
}

DatabasePages::Unreached DatabasePages::unreachedLeaves(bool everyLeaf) const
{
    Unreached unreached;
    QSet<quint32> reached;
    if (!everyLeaf) {
        bool schemaWhole = true;
        const QList<quint32> treeRoots = roots(false, reached, &schemaWhole);
        if (!schemaWhole)
            unreached.brokenRoots.insert(1);
        // Each tree is walked on its own, so that a page two of them reach
        // is seen as such.
        QHash<quint32, quint32> reachedFrom;
        for (const quint32 number : reached)
            reachedFrom.insert(number, 1);
        for (const quint32 root : treeRoots) {
            if (unreached.treeLeaves.contains(root))
                continue;
            std::vector<quint32>& leaves = unreached.treeLeaves[root];
            QSet<quint32> own;
            if (!walkTree(root, own, [&](const TreePage& leaf) {
                    if (leaf.type == tableLeaf)
                        leaves.push_back(leaf.number);
                }))
                unreached.brokenRoots.insert(root);
            for (const quint32 number : std::as_const(own)) {
                const auto first = reachedFrom.constFind(number);
                if (first == reachedFrom.cend()) {
                    reachedFrom.insert(number, root);
                    continue;
                }
                QList<quint32>& sharing = unreached.sharedBy[number];
                for (const quint32 tree : {*first, root})
                    if (!sharing.contains(tree)) {
                        sharing << tree;
                        unreached.sharingRoots.insert(tree);
                    }
            }
            reached.unite(own);
        }
    }
    addFreeList(reached);
    for (const quint32 number : pagesHeld()) {
        if (number < 2 || reached.contains(number))
            continue;
        if (pastDeadline())
            break;
        TreePage leaf;
        if (treePage(number, &leaf, false) && leaf.type == tableLeaf)
            unreached.leaves.push_back(number);
    }
    return unreached;
}

void DatabasePages::rowsOn(quint32 number, const std::function<void(FoundRow&&)>& onRow) const
{
    TreePage leaf;
    if (pastDeadline() || !treePage(number, &leaf, false) || leaf.type != tableLeaf)
        return;
    // Cells are read once each, however many pointers name them.
    QSet<int> cells;
    for (int i = 0; i < leaf.cells; ++i) {
        const int at = leaf.cellPointer(i);
        if (cells.contains(at))
            continue;
        cells.insert(at);
        FoundRow row;
        QByteArray payload;
        if (tableCell(leaf, i, &row.rowid, &payload) && decodeRecord(payload, &row.values)) {
            payload.clear();
            onRow(std::move(row));
        }
    }
}

qint64 DatabasePages::entriesUnder(quint32 root, bool* whole) const
{
    qint64 entries = 0;
    QSet<quint32> reached;
    *whole = walkTree(root, reached, [&](const TreePage& leaf) { entries += leaf.cells; });
    // An index keeps entries on its interior pages too.
    for (const quint32 number : reached) {
        TreePage tree;
        if (treePage(number, &tree) && tree.type == indexInterior)
            entries += tree.cells;
    }
    return entries;
}

int DatabasePages::headerPageSize(const QString& path)
{
    const QByteArray header = headerOf(path);
    if (header.isEmpty())
        return 0;
    const int field = read16(reinterpret_cast<const uchar*>(header.constData()) + 16);
    const int pageSize = field == 1 ? largestPageSize : field;
    return isPageSize(pageSize) ? pageSize : 0;
}

int DatabasePages::logPageSize(const QString& logPath)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = log.read(logHeaderSize);
    return header.size() == logHeaderSize ? logHeaderPageSize(reinterpret_cast<const uchar*>(header.constData())) : 0;
}

DatabasePages::PageSize DatabasePages::readablePageSize(const QString& path,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline)
{
    const int fromHeader = headerPageSize(path);
    QList<int> candidates;
    for (const int size : QList<int>{fromHeader, logPageSize(path + QStringLiteral("-wal"))} + pageSizesFromLayout(path))
        if (size != 0 && !candidates.contains(size))
            candidates << size;
    PageSize chosen;
    qint64 mostRows = -1;
    for (const int size : candidates) {
        DatabasePages pages(path, size);
        if (deadline)
            pages.setDeadline(*deadline);
        const qint64 rows = pages.rowsInTables();
        if (rows > mostRows) {
            chosen.size = size;
            mostRows = rows;
        }
    }
    const QByteArray header = headerOf(path);
    chosen.headerHasIt = chosen.size != 0 && chosen.size == fromHeader && header.at(20) == 0;
    return chosen;
}

bool DatabasePages::pagesLookLikeDatabase(const QString& path)
{
    return !pageSizesFromLayout(path).isEmpty();
}

QByteArray DatabasePages::rebuiltHeader(int pageSize, qint64 pageCount, bool withLog)
{
    QByteArray bytes(headerSize, '\0');
    char* h = bytes.data();
    std::memcpy(h, "SQLite format 3", 16);
    qToBigEndian<quint16>(quint16(pageSize == largestPageSize ? 1 : pageSize), h + 16);
    h[18] = h[19] = char(withLog ? 2 : 1);
    h[21] = 64; // payload fractions, fixed by the format
    h[22] = 32;
    h[23] = 32;
    qToBigEndian<quint32>(1, h + 24); // change counter, and below the
    qToBigEndian<quint32>(1, h + 92); // version it holds for: the page count is valid
    qToBigEndian<quint32>(quint32(pageCount), h + 28);
    qToBigEndian<quint32>(1, h + 40); // schema cookie
    qToBigEndian<quint32>(4, h + 44); // schema format
    qToBigEndian<quint32>(1, h + 56); // UTF-8
    qToBigEndian<quint32>(quint32(SQLITE_VERSION_NUMBER), h + 96);
    return bytes;
}
