/*
 * Supplies the default answers of every options page and the shared construction that most pages
 * derive from. A page object is marked as kept by its owner, so a destroyed parent calls
 * DestroyWindow on it instead of deleting it. CreatePage goes through Create, which runs
 * OnInitDialog once per window: OnInitDialog sizes the page from its dialog units and calls
 * BuildControls, and only then does OnPageCreated run. Load and Save reach the page's controls
 * only while IsWindowCreated is true.
 */
#include "uikit/options_page.h"

#include "language/translation.h"
#include "base/logger.h"
#include "base/sync.h"

#include <QKeyEvent>

IOptionsPage::IOptionsPage(UINT templateId, QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(templateId, parent)
{
    // The page object outlives its window, which can be built again and again by CreatePage;
    // without this mark, deleting the options window would delete an object that the page list
    // still points to.
    SetKeptByOwner();
}

IOptionsPage::~IOptionsPage() = default;

bool IOptionsPage::IsModified()
{
    // Without an override a page always counts as modified.
    return true;
}

int IOptionsPage::GetImageId()
{
    return -1;
}

void IOptionsPage::OnShow() {}

bool IOptionsPage::CanLeave()
{
    return true;
}

OptionsPageList IOptionsPage::GetChildPages()
{
    return {};
}

bool IOptionsPage::AppendChildPages(OptionsPageList& pages)
{
    const OptionsPageList children = GetChildPages();
    // Children are appended after whatever `pages` already holds, in the order GetChildPages gives
    // them.
    pages.insert(pages.end(), children.begin(), children.end());
    return true;
}

std::vector<COptionsPageMenuEntry> IOptionsPage::GetContextMenuEntries()
{
    return {};
}

bool IOptionsPage::HidesCommandButtons()
{
    return false;
}

bool IOptionsPage::LoadsChildPagesAtOnce()
{
    return true;
}

void IOptionsPage::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // The key is ignored rather than passed to the base handler, which would click the page's own
    // default or IDCANCEL button; an ignored key propagates to the parent widget.
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        event->ignore();   // on to the host
        return;
    }
    ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::keyPressEvent(event);
}

COptionsPageScaffold::COptionsPageScaffold(UINT templateId, const wchar_t* title, QSize templateUnits)
    : IOptionsPage(templateId), m_Title(title), m_TemplateUnits(templateUnits)
{
}

plib::TString COptionsPageScaffold::GetTitle()
{
    return Tr(m_Title);
}

bool COptionsPageScaffold::CreatePage()
{
    // Create(nullptr) keeps the current parent; on a window that is already built it returns true
    // without running OnInitDialog again, and OnPageCreated then runs a second time.
    if (!Create(nullptr))
        return false;
    OnPageCreated();
    return true;
}

void COptionsPageScaffold::OnPageCreated() {}

BOOL COptionsPageScaffold::OnInitDialog()
{
    IOptionsPage::OnInitDialog();
    // For example, a width of 254 units with a dialog base unit of 7 gives (1778 + 2) / 4 = 445
    // pixels.
    resize(MapDialogRect(QRect(QPoint(0, 0), m_TemplateUnits)).size());
    BuildControls();
    return TRUE;
}

bool COptionsPageScaffold::Load()
{
    // LoadControls is never called on a page whose window does not exist.
    return IsWindowCreated() && LoadControls();
}

bool COptionsPageScaffold::Save()
{
    if (!PLIB_SOFT_ASSERT("COptionsPageScaffold::Save", IsWindowCreated()))
        return false;
    return SaveControls();
}

OptionsPageList& GetOptionsPages()
{
    return *plib::GetProcessSingleton<OptionsPageList>();
}
