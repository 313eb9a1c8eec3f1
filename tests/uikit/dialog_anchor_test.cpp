#include "uikit/dialog_anchor.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

using ProfuisDialogNs::CExtNCW;
using ProfuisDialogNs::NoFrame;

namespace {

constexpr int kIdPathEdit = 1025;
constexpr int kIdBrowse = 1026;

// A page with a path box and a "..." button, laid out in OnInitDialog like the logging page.
class CPathPage : public CExtNCW<NoFrame> {
public:
    CPathPage() : CExtNCW<NoFrame>(156) { resize(300, 100); }

    BOOL OnInitDialog() override
    {
        CExtNCW<NoFrame>::OnInitDialog();
        auto* edit = new QLineEdit(this);
        edit->setGeometry(10, 10, 240, 24);
        ProfuisDialogNs::SetDlgCtrlID(edit, kIdPathEdit);
        auto* browse = new QPushButton(QStringLiteral("..."), this);
        browse->setGeometry(260, 10, 30, 24);
        ProfuisDialogNs::SetDlgCtrlID(browse, kIdBrowse);
        return TRUE;
    }
};

class DialogItemAnchor : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
};

TEST_F(DialogItemAnchor, StretchesAndPinsControlsFoundByTheirIds)
{
    CPathPage page;
    ASSERT_TRUE(page.Create());
    EXPECT_TRUE(AddDlgItemAnchor(&page, kIdPathEdit, {0, 0, 100, 0}));
    EXPECT_TRUE(AddDlgItemAnchor(&page, kIdBrowse, {100, 0, 100, 0}));
    page.show();
    page.resize(400, 140);
    kittest::Settle();
    EXPECT_EQ(page.GetDlgItem(kIdPathEdit)->geometry(), QRect(10, 10, 340, 24));
    EXPECT_EQ(page.GetDlgItem(kIdBrowse)->geometry(), QRect(360, 10, 30, 24));
}

TEST_F(DialogItemAnchor, RefusesWithoutAWindowOrAControlAndChangesNothing)
{
    EXPECT_FALSE(AddDlgItemAnchor(nullptr, kIdPathEdit, {0, 0, 100, 100}));

    CPathPage notCreated;   // OnInitDialog has not run: no controls, no window
    EXPECT_FALSE(AddDlgItemAnchor(&notCreated, kIdPathEdit, {0, 0, 100, 100}));

    CPathPage page;
    ASSERT_TRUE(page.Create());
    EXPECT_FALSE(AddDlgItemAnchor(&page, 4711, {0, 0, 100, 100}));
    page.show();
    page.resize(500, 300);
    kittest::Settle();
    // Nothing was anchored, so nothing moved.
    EXPECT_EQ(page.GetDlgItem(kIdPathEdit)->geometry(), QRect(10, 10, 240, 24));

    // After DestroyWindow the controls are gone and the window is no longer created.
    page.DestroyWindow();
    EXPECT_FALSE(AddDlgItemAnchor(&page, kIdPathEdit, {0, 0, 100, 100}));
}

} // namespace
