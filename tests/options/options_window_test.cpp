// The options window: the page tree, OK, Reset, Cancel, the keys, and what closing does to the
// pages' windows.
#include "options_test_support.h"

#include "options/extension_list_pages.h"
#include "options/general_options_page.h"
#include "options/log_options_page.h"
#include "options/options_frm.h"
#include "options/transfer_options_page.h"

#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

using optionstest::COptionsFixture;

class OptionsWindow : public COptionsFixture {
protected:
    void SetUp() override
    {
        COptionsFixture::SetUp();
        // As at start-up: the main window, the transfers window and the log window add their pages.
        m_General = std::make_shared<CGeneralOptionsDialog>();
        m_Transfers = std::make_shared<CTransferOptionsDialog>();
        m_Logging = std::make_shared<CLogOptionsDialog>();
        GetOptionsPages().push_back(m_General);
        GetOptionsPages().push_back(m_Transfers);
        GetOptionsPages().push_back(m_Logging);
        m_Owner = std::make_unique<QMainWindow>();
        m_Owner->resize(900, 700);
        m_Owner->show();
    }

    void TearDown() override
    {
        if (m_Window)
            m_Window->close();
        kittest::Settle();
        m_Owner.reset();
        m_General.reset();
        m_Transfers.reset();
        m_Logging.reset();
        COptionsFixture::TearDown();
    }

    COptionsFrm* Open()
    {
        m_Window = new COptionsFrm(m_Owner.get());
        kittest::Settle();
        return m_Window;
    }

    plib::TString SelectedTitle() const
    {
        return CTreeCtrl2::GetItemText(m_Window->GetTree()->currentItem());
    }

    void Select(const OptionsPagePtr& page)
    {
        m_Window->GetTree()->setCurrentItem(m_Window->FindPageItem(page.get()));
        kittest::Settle();
    }

    void Click(int id)
    {
        m_Window->GetHost()->GetButton(id)->click();
        kittest::Settle();
    }

    std::shared_ptr<CGeneralOptionsDialog> m_General;
    std::shared_ptr<CTransferOptionsDialog> m_Transfers;
    std::shared_ptr<CLogOptionsDialog> m_Logging;
    std::unique_ptr<QMainWindow> m_Owner;
    QPointer<COptionsFrm> m_Window;
};

TEST_F(OptionsWindow, OpensOnGeneralWithTheTreeOfPagesAndDisablesTheOwner)
{
    Open();
    EXPECT_EQ(m_Window->windowTitle(), QStringLiteral("Options"));
    EXPECT_EQ(m_Window->size(), QSize(600, 400));
    EXPECT_FALSE(m_Owner->isEnabled());
    EXPECT_EQ(SelectedTitle(), L"General");
    EXPECT_EQ(m_Window->GetHost()->GetCurrentPage(), m_General);
    EXPECT_TRUE(m_General->isVisible());

    // Roots in the order they were added; Transfers has its two children, already in the tree.
    CTreeCtrl2* tree = m_Window->GetTree();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(CTreeCtrl2::GetItemText(tree->topLevelItem(1)), L"Transfers");
    EXPECT_EQ(CTreeCtrl2::GetItemText(tree->topLevelItem(2)), L"Logging");
    QTreeWidgetItem* transfers = tree->topLevelItem(1);
    ASSERT_EQ(transfers->childCount(), 2);
    EXPECT_EQ(CTreeCtrl2::GetItemText(transfers->child(0)), L"Text files");
    EXPECT_EQ(CTreeCtrl2::GetItemText(transfers->child(1)), L"MODE Z Compression");
    EXPECT_TRUE(transfers->isExpanded());

    // The bottom row reads Reset, Cancel, OK; Apply is hidden; OK is the default button.
    COptionsPageDialog* host = m_Window->GetHost();
    EXPECT_FALSE(host->GetButton(COptionsPageDialog::IdApply)->isVisible());
    EXPECT_TRUE(host->GetButton(COptionsPageDialog::IdReset)->isVisible());
    EXPECT_TRUE(host->GetButton(COptionsPageDialog::IdOk)->isDefault());
    EXPECT_LT(host->GetButton(COptionsPageDialog::IdReset)->x(), host->GetButton(COptionsPageDialog::IdCancel)->x());
    EXPECT_LT(host->GetButton(COptionsPageDialog::IdCancel)->x(), host->GetButton(COptionsPageDialog::IdOk)->x());
    // The shown page's window exists, so the button offers a reset from the first tick on.
    m_Window->OnTimer();
    EXPECT_EQ(host->GetButton(COptionsPageDialog::IdReset)->text(), QStringLiteral("Reset"));
}

TEST_F(OptionsWindow, OkAtOnceWritesTheFilesOfThePagesWithWindowsAndCloses)
{
    Open();
    Click(COptionsPageDialog::IdOk);

    EXPECT_NE(ReadFile("GeneralOptions.xml").find("<GeneralOptions>"), std::string::npos) << ReadFile("GeneralOptions.xml");
    EXPECT_NE(ReadFile("TransferOptions.xml").find("<TransferOptions>"), std::string::npos);
    // Logging and the extension pages never made a window: nothing of theirs is written.
    EXPECT_FALSE(FileExists("LoggingOptions.xml"));
    EXPECT_FALSE(FileExists("TextFilesOptions.xml"));
    EXPECT_TRUE(m_Window.isNull());
    EXPECT_TRUE(m_Owner->isEnabled());
}

TEST_F(OptionsWindow, ApplyNamesTheSavedPagesInTheStatusBar)
{
    Open();
    m_Window->SaveAllPages();
    EXPECT_EQ(m_Window->GetStatusText(), L"Updated settings for General, Transfers");
    m_Answers = {{L"does not exist, create?", L"6"}};   // Yes: make the log folder
    Select(m_Logging);
    m_Window->SaveAllPages();
    EXPECT_EQ(m_Window->GetStatusText(), L"Updated settings for General, Transfers, Logging");
    EXPECT_TRUE(FileExists("LoggingOptions.xml"));
}

TEST_F(OptionsWindow, APageThatRefusesStaysSelectedAndThePagesBeforeItAreSaved)
{
    Open();
    m_Transfers->TotalEdit()->setText(QStringLiteral("0"));
    Click(COptionsPageDialog::IdOk);

    ASSERT_FALSE(m_Window.isNull());
    EXPECT_EQ(m_Window->GetStatusText(), L"Could not update settings for Transfers");
    EXPECT_EQ(SelectedTitle(), L"Transfers");
    EXPECT_EQ(m_Window->GetHost()->GetCurrentPage(), m_Transfers);
    EXPECT_TRUE(FileExists("GeneralOptions.xml"));
    EXPECT_FALSE(FileExists("TransferOptions.xml"));
    // The refusing page keeps what the user sees (the corrected total).
    EXPECT_EQ(m_Transfers->TotalEdit()->text(), QStringLiteral("1"));
}

TEST_F(OptionsWindow, AFileThatCannotBeWrittenLeavesItUnchangedAndNamesThePage)
{
    testsupport::WriteWholeFile(PathOf("TransferOptions.xml"),
                                "<TransferOptions><SimultaneousTransferLimit>7</SimultaneousTransferLimit></TransferOptions>");
    m_Transfers->Load();
    const std::string before = ReadFile("TransferOptions.xml");
    Open();
    m_Transfers->TotalEdit()->setText(QStringLiteral("9"));
    SetOptionsWriteFilter([](const plib::TString& path) { return path.Find(L"TransferOptions.xml") < 0; });
    Click(COptionsPageDialog::IdOk);

    ASSERT_FALSE(m_Window.isNull());
    EXPECT_EQ(m_Window->GetStatusText(), L"Could not update settings for Transfers");
    EXPECT_EQ(ReadFile("TransferOptions.xml"), before);
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 7u);
    EXPECT_TRUE(BalloonShows("Could not save settings"));
}

// OK over an options file that does not parse keeps the damaged file aside first
// ("TransferOptions.xml.broken", as every store is kept) and then writes the page's settings; the
// window had shown the defaults.
TEST_F(OptionsWindow, OkOverADamagedFileKeepsItAsideBeforeWriting)
{
    const std::string damaged = "<TransferOptions><SimultaneousTransferLimit>7</Simult";
    testsupport::WriteWholeFile(PathOf("TransferOptions.xml"), damaged);
    m_Transfers->Load();
    Open();
    m_Transfers->TotalEdit()->setText(QStringLiteral("9"));
    Click(COptionsPageDialog::IdOk);

    EXPECT_TRUE(m_Window.isNull());
    EXPECT_EQ(ReadFile("TransferOptions.xml.broken"), damaged);
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 9u);
}

TEST_F(OptionsWindow, ResetReloadsTheShownPageThenEveryOtherPageWithAWindowEachNamedOnce)
{
    Open();
    Select(m_Logging);
    Select(m_General);
    m_General->RetriesEdit()->setText(QStringLiteral("17"));
    m_Transfers->TotalEdit()->setText(QStringLiteral("11"));
    m_Logging->FolderEdit()->setText(QStringLiteral("/nowhere"));
    Click(COptionsPageDialog::IdReset);

    EXPECT_EQ(m_Window->GetStatusText(), L"Settings for General, Transfers, Logging where reloaded");
    EXPECT_EQ(m_General->RetriesEdit()->text(), QStringLiteral("5"));
    EXPECT_EQ(m_Transfers->TotalEdit()->text(), QStringLiteral("5"));
    EXPECT_NE(m_Logging->FolderEdit()->text(), QStringLiteral("/nowhere"));

    // The shown page comes first.
    Select(m_Logging);
    Click(COptionsPageDialog::IdReset);
    EXPECT_EQ(m_Window->GetStatusText(), L"Settings for Logging, General, Transfers where reloaded");
}

TEST_F(OptionsWindow, EnterInAFieldActsAsOkAndEscapeAsCancel)
{
    Open();
    m_General->RetriesEdit()->setText(QStringLiteral("9"));
    QTest::keyClick(m_General->RetriesEdit(), Qt::Key_Escape);
    kittest::Settle();
    EXPECT_TRUE(m_Window.isNull());
    EXPECT_FALSE(FileExists("GeneralOptions.xml"));
    EXPECT_TRUE(m_Owner->isEnabled());

    Open();
    m_General->RetriesEdit()->setText(QStringLiteral("9"));
    QTest::keyClick(m_General->RetriesEdit(), Qt::Key_Return);
    kittest::Settle();
    EXPECT_TRUE(m_Window.isNull());
    EXPECT_NE(ReadFile("GeneralOptions.xml").find("<ReconnectRetryCount>9</ReconnectRetryCount>"), std::string::npos);
    EXPECT_EQ(ReadGeneralSettings().ReconnectRetryCount, 9);
}

TEST_F(OptionsWindow, ClosingEndsThePagesWindowsButKeepsThePagesForTheNextWindow)
{
    Open();
    Select(m_Transfers);
    m_Transfers->TotalEdit()->setText(QStringLiteral("12"));
    m_Window->close();
    kittest::Settle();

    // Nothing was saved, nothing asked; the owner is back; the page objects stay in the list.
    EXPECT_TRUE(m_Window.isNull());
    EXPECT_TRUE(m_Owner->isEnabled());
    EXPECT_FALSE(FileExists("TransferOptions.xml"));
    EXPECT_TRUE(m_Questions.empty());
    EXPECT_FALSE(m_General->IsWindowCreated());
    EXPECT_FALSE(m_Transfers->IsWindowCreated());
    ASSERT_EQ(GetOptionsPages().size(), 3u);

    // The next window makes the windows afresh from the files; a page without a window is not
    // saved by OK.
    Open();
    EXPECT_TRUE(m_General->IsWindowCreated());
    EXPECT_FALSE(m_Transfers->IsWindowCreated());
    m_Window->SaveAllPages();
    EXPECT_EQ(m_Window->GetStatusText(), L"Updated settings for General");
    Select(m_Transfers);
    EXPECT_EQ(m_Transfers->TotalEdit()->text(), QStringLiteral("5"));
}

TEST_F(OptionsWindow, WithoutAPageWindowOkSavesNothingAndTheButtonOffersAReload)
{
    Open();
    Select(m_Transfers);
    m_Window->close();
    kittest::Settle();
    Open();
    // Close the General page's window too: no page has a window now.
    m_Window->GetHost()->ShowPage(nullptr);
    m_General->DestroyWindow();
    m_Window->OnTimer();
    EXPECT_EQ(m_Window->GetHost()->GetButton(COptionsPageDialog::IdReset)->text(), QStringLiteral("Reload"));
    EXPECT_TRUE(m_Window->SaveAllPages());
    EXPECT_EQ(m_Window->GetStatusText(), L"No options updated as nothing was changed");
}

} // namespace
