#include "AnsweredFileRows.h"

#include "Bridge/FolderGrants.h"
#include "Database/FileRecord.h"

#include <algorithm>

void AnsweredFileRows::remember(const std::vector<FileRecord>& rows)
{
    // From the last row kept to the first, so that the first rows of a list
    // are the newest and the last to go.
    const std::size_t kept = std::min(rows.size(), std::size_t(capacity));
    for (std::size_t index = kept; index-- > 0;) {
        const std::optional<QString> location = FolderGrants::resolvedLocation(rows[index].path);
        if (!location)
            continue;
        const auto known = m_rows.constFind(*location);
        if (known != m_rows.cend())
            m_order.erase(known->serial);
        const quint64 serial = m_nextSerial++;
        m_rows.insert(*location, Row{rows[index].path, serial});
        m_order.emplace(serial, *location);
    }
    while (m_rows.size() > capacity) {
        m_rows.remove(m_order.begin()->second);
        m_order.erase(m_order.begin());
    }
}

std::optional<QString> AnsweredFileRows::rowPath(const QString& location) const
{
    const auto row = m_rows.constFind(location);
    if (row == m_rows.cend())
        return std::nullopt;
    return row->path;
}
