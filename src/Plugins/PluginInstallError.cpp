/*
 * Picks the user's text for a failed installation by its case, adding the detail, size or problems
 * that case carries.
 */
#include "PluginInstallError.h"

QString PluginInstallError::description() const
{
    switch (m_case) {
    case Case::networkError:
        return QStringLiteral("Network error: ") + m_detail;
    case Case::sizeLimitExceeded:
        // Whole units, rounded down: 62914560 bytes reads as 60MB.
        return QStringLiteral("Plugin too large: %1MB (max 50MB)").arg(m_size / 1048576);
    case Case::invalidManifest:
        return QStringLiteral("Invalid manifest: ") + m_problems.join(QStringLiteral(", "));
    case Case::extractionFailed:
        return QStringLiteral("Extraction failed: ") + m_detail;
    case Case::checksumMismatch:
        return QStringLiteral("Checksum verification failed");
    case Case::alreadyInstalled:
        return QStringLiteral("Plugin already installed");
    case Case::noManifest:
        return QStringLiteral("No manifest.json found in archive");
    }
    // The switch returns for each named case, so only a value outside the enum gets here.
    return {};
}
