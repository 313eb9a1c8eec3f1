// IOptionsPage: the base of every options page, COptionsPageScaffold: the construction the pages
// share, and the process-wide page list GetOptionsPages.
//
// A page is a frameless child dialog (the hosted form of the dialog base) built by its own
// CreatePage. Its object is made by the window that owns its settings at start-up and lives in
// GetOptionsPages for the rest of the process; its window may be built and ended several times
// (CreatePage, then DestroyWindow when the options window goes). A page therefore marks itself
// as kept by its owner: a parent widget that is destroyed hands it back instead of deleting it.
//
// Keys: Enter and Esc in a page are not its own dialog keys; they go on to the host (the options
// window's page host), where Enter acts on OK and Esc on Cancel. Every other key is handled as in
// any hosted dialog.
//
// Threads: GUI thread only, the page list included.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"

#include <QSize>

#include <functional>
#include <memory>
#include <vector>

class IOptionsPage;
using OptionsPagePtr = std::shared_ptr<IOptionsPage>;
using OptionsPageList = std::vector<OptionsPagePtr>;

// An entry of a page's context menu: the text (empty for a separator) and its action.
struct COptionsPageMenuEntry {
    plib::TString Text;
    std::function<void()> Action;
};

// What the options window lets a page do to its tree item. The window fills them in when it puts
// the page into its tree; the window itself uses only PopulateChildPages, the others may stay
// empty.
struct COptionsPageHostActions {
    std::function<void()> RemoveItem;
    std::function<void(const OptionsPagePtr& page)> AddSiblingPage;
    std::function<void(const OptionsPagePtr& page)> AddChildPage;
    std::function<void(const plib::TString& title)> SetItemTitle;
    std::function<void()> MarkAllPagesForReload;
    std::function<void()> CollapseItem;
    std::function<bool()> PopulateChildPages;
};

class IOptionsPage : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    // The default form is the pages': the window is built later by CreatePage.
    explicit IOptionsPage(UINT templateId = 0, QWidget* parent = nullptr);
    ~IOptionsPage() override;

    // The page's name in the tree and in status texts, already translated.
    virtual plib::TString GetTitle() = 0;
    // Builds the page's window and sets up its controls.
    virtual bool CreatePage() = 0;
    // Reads the stored settings into the controls; true on success.
    virtual bool Load() = 0;
    // Checks the controls and stores the settings; false after telling the user what is wrong.
    virtual bool Save() = 0;
    // Whether the page has unsaved changes [true].
    virtual bool IsModified();
    // The image of the page's tree item [-1: none].
    virtual int GetImageId();
    // Called each time the page has been shown [nothing].
    virtual void OnShow();
    // Whether the selection may move away from the page [true].
    virtual bool CanLeave();
    // The child pages [none].
    virtual OptionsPageList GetChildPages();
    // Appends GetChildPages to `pages` and answers true.
    virtual bool AppendChildPages(OptionsPageList& pages);
    // The entries of the tree item's context menu [none].
    virtual std::vector<COptionsPageMenuEntry> GetContextMenuEntries();
    // Whether the host hides its Reset and Apply buttons while the page is shown [false].
    virtual bool HidesCommandButtons();
    // Whether the child pages go into the tree with the page, not at the first expansion [true].
    virtual bool LoadsChildPagesAtOnce();

    // Filled in by the options window.
    COptionsPageHostActions m_HostActions;
    // The page of the parent tree item, once the page has been put under one.
    std::weak_ptr<IOptionsPage> m_ParentPage;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The construction every options page shares: its translated title, its window built at its
// template's size with the page's controls, and Load and Save that act only on a built window. A
// page gives its English title, its size in dialog units and its three parts.
class COptionsPageScaffold : public IOptionsPage {
    Q_OBJECT
public:
    COptionsPageScaffold(UINT templateId, const wchar_t* title, QSize templateUnits);

    // The title given, translated.
    plib::TString GetTitle() override;
    // Builds the window (OnInitDialog, then BuildControls), then OnPageCreated; false when the
    // window could not be built.
    bool CreatePage() override;
    BOOL OnInitDialog() final;
    // False while the window does not exist; else LoadControls.
    bool Load() final;
    // False while the window does not exist (a soft assertion: the options window saves only built
    // pages); else SaveControls.
    bool Save() final;

protected:
    // Makes the page's controls as children of the page and connects them.
    virtual void BuildControls() = 0;
    // What the page does once its window exists [nothing].
    virtual void OnPageCreated();
    // Reads the stored settings into the controls; true on success.
    virtual bool LoadControls() = 0;
    // Checks the controls and stores the settings; false after telling the user what is wrong.
    virtual bool SaveControls() = 0;

private:
    const wchar_t* m_Title;
    QSize m_TemplateUnits;
};

// The process-wide list of options pages, made empty on the first call and never destroyed. The
// main window, the transfers window and the log window append their pages; the options window
// reads the list.
OptionsPageList& GetOptionsPages();
