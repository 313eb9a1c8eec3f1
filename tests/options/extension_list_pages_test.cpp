// The extension-list pages: the lists they show, Add, Remove and the Delete key, and what Save
// stores.
#include "options_test_support.h"

#include "options/extension_list_pages.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace {

using optionstest::COptionsFixture;

using Texts = std::vector<plib::TString>;

class ExtensionListPages : public COptionsFixture {
protected:
    // Creates the page's controls, loads the stored list into them, then shows the page, in the
    // order a page is used.
    template <class Page>
    std::shared_ptr<Page> MakePage()
    {
        auto page = std::make_shared<Page>();
        page->CreatePage();
        page->Load();
        page->show();
        return page;
    }

    // Replaces every row with one string cell per text in column 0. This bypasses Add's
    // placeholder, so Save sees exactly these texts.
    static void SetRows(CTextFilesOptionsDialog& page, const Texts& texts)
    {
        CExtGridWnd2* grid = page.GetGrid();
        grid->RowRemoveAll();
        for (const plib::TString& text : texts) {
            const int row = grid->RowAdd(1);
            grid->GridCellGetOrCreate<CExtGridCellString>(0, row)->SetText(text);
        }
    }

    // A failed load is reported through EXPECT, and the list is returned as it stands.
    static Texts Stored(const std::filesystem::path& file)
    {
        Texts list;
        EXPECT_TRUE(LoadExtensionList(plib::TString::FromUtf8(file.string()), list));
        return list;
    }
};

TEST_F(ExtensionListPages, EachPageShowsItsListOrTheDefaults)
{
    auto text = MakePage<CTextFilesOptionsDialog>();
    auto compress = MakePage<CDoNotCompressFilesOptionsDialog>();
    // With no stored list, the Text files page shows these four extensions, and the compression
    // page shows the library's defaults.
    EXPECT_EQ(text->GetRowTexts(), (Texts{L"txt", L"bat", L"cmd", L"cfg"}));
    EXPECT_EQ(compress->GetRowTexts(), DefaultDoNotCompressExtensions());
    EXPECT_EQ(text->GetTitle(), L"Text files");
    EXPECT_EQ(compress->GetTitle(), L"MODE Z Compression");
    auto* label = qobject_cast<QLabel*>(compress->GetDlgItem(CTextFilesOptionsDialog::IdLabel));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Do not apply MODE Z compression to files of following types:"));
    EXPECT_EQ(text->GetGrid()->GetColumnHeaderText(0), L"File Extension");

    // A list saved directly shows up on the page after Load.
    ASSERT_TRUE(SaveTextFileExtensions({L"md", L"log"}));
    text->Load();
    EXPECT_EQ(text->GetRowTexts(), (Texts{L"md", L"log"}));
}

// Untouched "new extension" placeholders are dropped. Exact repeats keep only their first
// occurrence, so the order is preserved. The comparison is case-sensitive, so "txt" and "TXT" both
// stay.
TEST_F(ExtensionListPages, SaveDropsExactRepeatsAndUntouchedPlaceholders)
{
    const struct {
        const char* Name;
        Texts Rows;
        Texts Stored;
    } cases[] = {
        {"two placeholders", {L"txt", L"new extension", L"new extension"}, {L"txt"}},
        {"exact repeat", {L"txt", L"txt"}, {L"txt"}},
        {"letter case differs", {L"txt", L"TXT"}, {L"txt", L"TXT"}},
        {"empty entry kept once", {L"", L"md", L""}, {L"", L"md"}},
        {"nothing", {}, {}},
    };
    // Both pages get the same rows, and each writes its own file. LoadTextFileExtensions reads
    // what the text page stored.
    auto text = MakePage<CTextFilesOptionsDialog>();
    auto compress = MakePage<CDoNotCompressFilesOptionsDialog>();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        SetRows(*text, test.Rows);
        SetRows(*compress, test.Rows);
        ASSERT_TRUE(text->Save());
        ASSERT_TRUE(compress->Save());
        EXPECT_EQ(Stored(PathOf("TextFilesOptions.xml")), test.Stored);
        EXPECT_EQ(Stored(PathOf("DoNotFilesOptions.xml")), test.Stored);
        EXPECT_EQ(LoadTextFileExtensions(), test.Stored);
    }
    // The text-file list is written as XML with a Root element.
    EXPECT_NE(ReadFile("TextFilesOptions.xml").find("<Root"), std::string::npos);
}

TEST_F(ExtensionListPages, AddStartsEditingAPlaceholderRowAndTheEditIsKept)
{
    auto page = MakePage<CTextFilesOptionsDialog>();
    // Two Adds on the four default rows give six rows, with focus on the last, index 5.
    page->OnAdd();
    page->OnAdd();
    CExtGridWnd2* grid = page->GetGrid();
    EXPECT_EQ(page->GetRowTexts().back(), L"new extension");
    EXPECT_EQ(grid->RowCountGet(), 6);
    EXPECT_EQ(grid->FocusRowGet(), 5);
    // The new row's editor is open (the first row's closed when the second was added).
    kittest::Settle();
    // The open editor is found as the visible QLineEdit child of the grid.
    QLineEdit* editor = nullptr;
    for (QLineEdit* candidate : grid->findChildren<QLineEdit*>())
        if (candidate->isVisible())
            editor = candidate;
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), QStringLiteral("new extension"));
    // Saving while the placeholder is still untouched stores only the four defaults.
    ASSERT_TRUE(page->Save());
    EXPECT_EQ(LoadTextFileExtensions(), (Texts{L"txt", L"bat", L"cmd", L"cfg"}));

    // Typing into the editor and Enter: the row takes the text.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("md"));
    QTest::keyClick(editor, Qt::Key_Return);
    kittest::Settle();
    EXPECT_EQ(page->GetRowTexts()[5], L"md");
    ASSERT_TRUE(page->Save());
    EXPECT_EQ(LoadTextFileExtensions(), (Texts{L"txt", L"bat", L"cmd", L"cfg", L"md"}));
}

TEST_F(ExtensionListPages, RemoveAndTheDeleteKeyTakeEverySelectedRow)
{
    auto page = MakePage<CTextFilesOptionsDialog>();
    CExtGridWnd2* grid = page->GetGrid();
    // Selects whole rows by their indexes and drops any earlier selection.
    auto selectRows = [grid](std::initializer_list<int> rows) {
        grid->clearSelection();
        for (int row : rows)
            grid->selectionModel()->select(grid->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    // Two neighbours: the second moves into the first's place and goes too.
    selectRows({1, 2});
    // Rows 1 and 2 ("bat" and "cmd") go, leaving "txt" and "cfg".
    page->OnRemove();
    EXPECT_EQ(page->GetRowTexts(), (Texts{L"txt", L"cfg"}));

    SetRows(*page, {L"a", L"b", L"c", L"d"});
    selectRows({0, 3});
    grid->setFocus();
    // The Delete key removes the rows at 0 and 3, which are not neighbours ("a" and "d"). The grid
    // needs focus for the key to reach it.
    QTest::keyClick(grid, Qt::Key_Delete);
    EXPECT_EQ(page->GetRowTexts(), (Texts{L"b", L"c"}));
}

TEST_F(ExtensionListPages, AListThatCannotBeWrittenIsReported)
{
    auto page = MakePage<CDoNotCompressFilesOptionsDialog>();
    SetRows(*page, {L"iso"});
    // Only the compression list's file is refused, so Save fails, a balloon says so, and no file
    // appears.
    SetOptionsWriteFilter([](const plib::TString& path) { return path.Find(L"DoNotFilesOptions.xml") < 0; });
    EXPECT_FALSE(page->Save());
    EXPECT_TRUE(BalloonShows("Could not save settings"));
    EXPECT_FALSE(FileExists("DoNotFilesOptions.xml"));
}

} // namespace
