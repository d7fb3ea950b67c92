#pragma once

#include <QUrl>
#include <QWebEnginePage>

// A page whose main frame stays in one origin: the loads its host asks for
// go through, and so does a reload of the page shown; any other main-frame
// navigation must keep the origin's scheme and host. Injected scripts and
// message handlers travel with a navigation, so a page led elsewhere would
// hand them to whatever it reached. Sub-frames are not confined.
class WebHostPage : public QWebEnginePage {
    Q_OBJECT
public:
    WebHostPage(QWebEngineProfile* profile, QObject* parent);

    void setConfinedOrigin(const QUrl& origin) { m_origin = origin; }
    // The next main-frame navigation to `url` (or, for HTML handed over as
    // text, to a data URL) is the host's own.
    void expectHostLoad(const QUrl& url) { m_expected = url; m_expectingHtml = false; }
    void expectHostHtml() { m_expected.clear(); m_expectingHtml = true; }

    bool sameOrigin(const QUrl& url) const;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    QUrl m_origin;
    QUrl m_expected;
    bool m_expectingHtml = false;
};
