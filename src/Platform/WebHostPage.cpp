/*
 * Judges main-frame navigations in turn: a load the host announced, a reload of the current URL,
 * then the origin test. What passes none is logged without query or fragment and refused.
 */
#include "WebHostPage.h"

#include "Platform/PlatformLog.h"

WebHostPage::WebHostPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool WebHostPage::sameOrigin(const QUrl& url) const
{
    return m_origin.isValid() && url.scheme() == m_origin.scheme() && url.host() == m_origin.host()
           && url.port() == m_origin.port();
}

bool WebHostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (!isMainFrame)
        return true;
    if (m_expectingHtml && url.scheme() == u"data") {
        m_expectingHtml = false;
        return true;
    }
    // An expectation is spent on its first match; a later navigation to that URL must pass the
    // checks below.
    if (!m_expected.isEmpty() && url == m_expected) {
        m_expected.clear();
        return true;
    }
    if (type == NavigationTypeReload && url == this->url())
        return true;
    if (sameOrigin(url))
        return true;
    PLATFORM_LOG(QStringLiteral("[WebHost] Refused navigation to ") + url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment));
    return false;
}
