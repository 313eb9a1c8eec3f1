#include "app/main_frame.h"

#include "app/kit/qt_string.h"
#include "app/language/client_resources.h"
#include "base/logger.h"

#include <QApplication>

plib::TString HidePasswordInUrl(const plib::TString& url)
{
    const std::wstring text = url.ToStdWString();
    const std::size_t scheme = text.find(L"://");
    const std::size_t userStart = scheme == std::wstring::npos ? 0 : scheme + 3;
    std::size_t authorityEnd = text.find_first_of(L"/?#", userStart);
    if (authorityEnd == std::wstring::npos)
        authorityEnd = text.size();
    const std::size_t at = text.rfind(L'@', authorityEnd);
    if (at == std::wstring::npos || at < userStart)
        return url;
    const std::size_t colon = text.find(L':', userStart);
    if (colon == std::wstring::npos || colon > at)
        return url;
    return plib::TString(text.substr(0, colon + 1) + L"***" + text.substr(at));
}

CMainFrame::CMainFrame()
{
    setWindowTitle(ToQString(plib::TString::Load(ClientStrings::ProgramTitle)));
    resize(800, 560);
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::OnOpenUrl(const plib::TString& url)
{
    m_OpenedUrls.push_back(url);
    GetApplicationLogger()->Write(3, L"Open URL: " + HidePasswordInUrl(url));
}

void CMainFrame::OnDrop(const plib::TString& source, const plib::TString& destination)
{
    GetApplicationLogger()->Write(3, L"Drop from " + source + L" to " + destination);
}

void CMainFrame::Activate()
{
    if (isMinimized()) {
        if (windowState() & Qt::WindowMaximized)
            showMaximized();
        else
            showNormal();
    } else if (!isVisible()) {
        show();
    }
    raise();
    activateWindow();
    QApplication::alert(this);
}
