/*
 * Tests IOptionsPage, the base of the pages an options window hosts: Enter and Esc typed in a
 * page's control must press the host's OK and Cancel buttons, a page object must outlive its host
 * and be buildable again, the virtual operations must have their defaults, and GetOptionsPages
 * must return one list for the whole process. CEditPage implements only the required overrides
 * around one QLineEdit, and CTestHost is a frameless window with OK as its default button and a
 * Cancel button, each click counted.
 */
#include "uikit/options_page.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// A page with one edit box that implements only what a page must.
class CEditPage : public IOptionsPage {
public:
    plib::TString GetTitle() override { return L"General"; }
    bool CreatePage() override
    {
        // Create() runs before the edit box is made, so the box becomes a child of the already
        // created page.
        Create();
        m_Edit = new QLineEdit(this);
        return true;
    }
    bool Load() override { return true; }
    bool Save() override { return true; }

    QLineEdit* m_Edit = nullptr;
};

// The options window's page host as far as keys go: OK is the default button, Cancel has the
// cancel id.
class CTestHost : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
public:
    CTestHost()
    {
        Create();
        auto* ok = new QPushButton(QStringLiteral("OK"), this);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
        ProfuisDialogNs::SetDlgCtrlID(ok, kIdOk);
        ProfuisDialogNs::SetDlgCtrlID(cancel, kIdCancel);
        // OK is the default button, which is the one the Return key is expected to reach.
        ok->setDefault(true);
        ok->setGeometry(300, 204, 80, 24);
        cancel->setGeometry(200, 204, 80, 24);
        // Each click only increments a counter, so the test can tell which of the two buttons a
        // key pressed.
        QObject::connect(ok, &QPushButton::clicked, [this] { ++m_Ok; });
        QObject::connect(cancel, &QPushButton::clicked, [this] { ++m_Cancel; });
    }
    int m_Ok = 0;
    int m_Cancel = 0;
};

class OptionsPage : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
};

TEST_F(OptionsPage, EnterAndEscInAPageReachTheHostsOkAndCancel)
{
    auto page = std::make_shared<CEditPage>();
    ASSERT_TRUE(page->CreatePage());
    CTestHost host;
    page->setParent(&host);
    page->setGeometry(10, 10, 360, 180);
    host.resize(400, 240);
    host.show();
    page->show();

    // Return typed in the edit box must press the host's default OK, leaving Cancel untouched.
    QTest::keyClick(page->m_Edit, Qt::Key_Return);
    EXPECT_EQ(host.m_Ok, 1);
    EXPECT_EQ(host.m_Cancel, 0);
    QTest::keyClick(page->m_Edit, Qt::Key_Escape);
    EXPECT_EQ(host.m_Ok, 1);
    EXPECT_EQ(host.m_Cancel, 1);
    // The keypad Enter key counts as Return as well, taking m_Ok from 1 to 2.
    QTest::keyClick(page->m_Edit, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(host.m_Ok, 2);
    // Other keys stay with the page's controls.
    QTest::keyClicks(page->m_Edit, QStringLiteral("abc"));
    EXPECT_EQ(page->m_Edit->text(), QStringLiteral("abc"));
    EXPECT_TRUE(page->isVisible());
}

TEST_F(OptionsPage, PageOutlivesItsHostAndIsBuiltAgain)
{
    // The shared_ptr keeps the page object alive after its parent host is destroyed at the end of
    // the inner block.
    auto page = std::make_shared<CEditPage>();
    {
        CTestHost host;
        ASSERT_TRUE(page->CreatePage());
        page->setParent(&host);
        host.show();
        ASSERT_TRUE(page->IsWindowCreated());
    }
    // With the host gone the page has no window and no parent, yet CreatePage on the same object
    // builds it again.
    EXPECT_FALSE(page->IsWindowCreated());
    EXPECT_EQ(page->parentWidget(), nullptr);
    EXPECT_TRUE(page->CreatePage());
    EXPECT_TRUE(page->IsWindowCreated());
}

TEST_F(OptionsPage, DefaultsOfTheVirtualOperations)
{
    class CParentPage : public CEditPage {
    public:
        OptionsPageList GetChildPages() override { return m_Children; }
        OptionsPageList m_Children;
    };
    CEditPage plain;
    // A page that overrides none of the optional operations: modified by default, image id -1,
    // free to leave, no child pages or menu entries, command buttons kept, children loaded at
    // once, no parent page and no PopulateChildPages action.
    EXPECT_TRUE(plain.IsModified());
    EXPECT_EQ(plain.GetImageId(), -1);
    EXPECT_TRUE(plain.CanLeave());
    EXPECT_TRUE(plain.GetChildPages().empty());
    EXPECT_TRUE(plain.GetContextMenuEntries().empty());
    EXPECT_FALSE(plain.HidesCommandButtons());
    EXPECT_TRUE(plain.LoadsChildPagesAtOnce());
    EXPECT_TRUE(plain.m_ParentPage.expired());
    EXPECT_FALSE(plain.m_HostActions.PopulateChildPages);
    // Called only to check that the default OnShow can run on a plain page.
    plain.OnShow();

    CParentPage parent;
    parent.m_Children = {std::make_shared<CEditPage>(), std::make_shared<CEditPage>()};
    OptionsPageList list{std::make_shared<CEditPage>()};
    // AppendChildPages adds GetChildPages' result after what the list already holds: one page plus
    // two children gives three, the children at indexes 1 and 2 in their own order.
    EXPECT_TRUE(parent.AppendChildPages(list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], parent.m_Children[0]);
    EXPECT_EQ(list[2], parent.m_Children[1]);
}

TEST_F(OptionsPage, PageListIsOneForTheProcess)
{
    // GetOptionsPages returns a reference to the same list on every call; the test removes its
    // page again because later tests see the same list.
    OptionsPageList& pages = GetOptionsPages();
    EXPECT_EQ(&pages, &GetOptionsPages());
    const std::size_t before = pages.size();
    auto page = std::make_shared<CEditPage>();
    GetOptionsPages().push_back(page);
    ASSERT_EQ(GetOptionsPages().size(), before + 1);
    EXPECT_EQ(GetOptionsPages().back(), page);
    GetOptionsPages().pop_back();
}

} // namespace
