// The overwrite question: its two variants, the descriptions of both entries, the results of its
// buttons, keys and close box, the apply-to-all box, and the test answer provider's answers.
#include "uikit/confirm_overwrite_dialog.h"

#include "base/test_answers.h"
#include "uikit/file_entries.h"
#include "pane_test_support.h"
#include "support/second_run_language.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <optional>
#include <string>

namespace {

using panetest::Entry;

// Sizes built from this constant go past 4 GiB. The cases therefore check byte counts that do not
// fit in 32 bits, such as 5 × GiB = 5368709120.
constexpr ULONGLONG GiB = 1024ull * 1024 * 1024;

// Takes the entry by value and returns a copy whose last-write time has the given year and a fixed
// day and minute, with zero seconds. Cases differ only in the year. The expected Modified text is
// built with FormatFileDate from the same time, so it does not depend on the format.
WIN32_FIND_DATAW Dated(WIN32_FIND_DATAW entry, WORD year)
{
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = 3;
    time.wDay = 14;
    time.wHour = 15;
    time.wMinute = 9;
    SystemTimeToFileTime(&time, &entry.ftLastWriteTime);
    return entry;
}

// Every part stands in the message, each after the one before.
void ExpectPartsInOrder(const std::wstring& message, const std::vector<std::wstring>& parts)
{
    // at moves past each part that is found, so the next part is only searched for after it. A
    // missing part leaves at where it was, so the later parts are still checked.
    std::size_t at = 0;
    for (const std::wstring& part : parts) {
        const std::size_t found = message.find(part, at);
        EXPECT_NE(found, std::wstring::npos) << "missing or out of order: " << part << "\nin: " << message;
        if (found != std::wstring::npos)
            at = found + part.size();
    }
}

// SetUp clears the test-answer function and keeps the one it replaces. With no answer function
// set, DoModal really shows the dialog. TearDown puts the earlier function back.
class OverwriteDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        panetest::EnsureApplication();
        m_Previous = plib::SetTestAnswerFunction(nullptr);
    }
    void TearDown() override { plib::SetTestAnswerFunction(std::move(m_Previous)); }

    // Runs the dialog for real; `act` runs once it shows. The result and the dialog's state then.
    struct SRun {
        // These fields are filled inside the shown dialog before act runs, except the result and
        // applyToAll, which are read after DoModal returns.
        int result = 0;
        bool applyToAll = false;
        bool resumeShown = false;
        bool boxShown = false;
        std::wstring title;
        std::wstring message;
        int height = 0;
    };
    // The single-shot timer with delay 0 fires only once DoModal's loop is running, so its lambda
    // sees the dialog on screen. act has to close the dialog, or DoModal never returns. The lambda
    // captures run and dialog by reference, which holds because Run waits inside DoModal.
    static SRun Run(CConfirmOverwriteDialog& dialog, const std::function<void()>& act)
    {
        SRun run;
        // With the dialog as the timer's context object, the call is dropped if the dialog is
        // destroyed first.
        QTimer::singleShot(0, &dialog, [&] {
            run.resumeShown = dialog.UI.Resume->isVisible();
            run.boxShown = dialog.UI.ApplyToAll->isVisible();
            run.title = FromQString(dialog.windowTitle()).ToStdWString();
            run.message = FromQString(dialog.UI.Message->text()).ToStdWString();
            run.height = dialog.height();
            act();
        });
        run.result = dialog.DoModal();
        // m_ApplyToAll is read once the dialog has closed, so it holds what the box was set to
        // when the dialog ended.
        run.applyToAll = dialog.m_ApplyToAll;
        return run;
    }

    plib::TestAnswerFunction m_Previous;
};

// The variant depends only on the existing entry being a folder. A file over a file gets the
// overwrite text with both entries' size and date. A file or a folder over a folder gets the merge
// text, which leaves out the existing folder's path.
TEST_F(OverwriteDialogTest, TheVariantFollowsTheTargetAndDescribesBothEntries)
{
    const WIN32_FIND_DATAW bigSource = Dated(Entry(L"/home/u/big.iso", false, 5 * GiB), 2024);
    const WIN32_FIND_DATAW oldTarget = Dated(Entry(L"/pub/big.iso", false, 7), 2019);
    // This entry does not go through Dated. The zero time case expects an empty line where
    // Modified would be: 4 GiB + 1 = 4294967297 bytes, shown as 4.00 GB.
    const WIN32_FIND_DATAW undated = Entry(L"/pub/big.iso", false, 4 * GiB + 1);
    // This folder has the name of a file, big.iso. It chooses the merge variant even though the
    // source is a 5 GiB file.
    const WIN32_FIND_DATAW folderTarget = Entry(L"/pub/big.iso", true);
    const WIN32_FIND_DATAW folderSource = Entry(L"/home/u/docs", true);
    const WIN32_FIND_DATAW folderTarget2 = Entry(L"/pub/docs", true);

    struct Case {
        const char* name;
        WIN32_FIND_DATAW source;
        WIN32_FIND_DATAW target;
        bool folderVariant;
        std::wstring title;
        std::vector<std::wstring> inOrder;   // parts that must appear, in this order
        std::vector<std::wstring> absent;
    } const cases[] = {
        {"file against file", bigSource, oldTarget, false, L"Confirm file overwrite",
         {L"There's already a file named 'big.iso' ", L"/pub/big.iso\r\nSize: 7 bytes\r\nModified: " +
                                                          FormatFileDate(oldTarget.ftLastWriteTime, true).ToStdWString(),
          L"with this one:", L"/home/u/big.iso\r\nSize: 5.00 GB (5368709120 bytes)\r\nModified: " +
                                 FormatFileDate(bigSource.ftLastWriteTime, true).ToStdWString()},
         {}},
        {"zero time", bigSource, undated, false, L"Confirm file overwrite",
         {L"/pub/big.iso\r\nSize: 4.00 GB (4294967297 bytes)\r\n\r\nwith this one:"},
         {}},
        {"file against folder", bigSource, folderTarget, true, L"Confirm directory merge",
         {L"There's already a folder named 'big.iso'", L"merge its contents with content of folder\r\n",
          L"/home/u/big.iso\r\nSize: 5.00 GB (5368709120 bytes)\r\n"},
         {L"/pub/big.iso"}},
        {"folder against folder", folderSource, folderTarget2, true, L"Confirm directory merge",
         {L"folder named 'docs'", L"folder\r\n/home/u/docs\r\n"},
         {L"Size:", L"Modified:"}},
    };
    // One dialog is made per case. Each case checks the built texts first and then shows the
    // dialog, so the shown title and label can be compared with them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfirmOverwriteDialog dialog;
        dialog.m_FirstEntry = c.source;
        dialog.m_SecondEntry = c.target;
        EXPECT_EQ(dialog.IsFolderVariant(), c.folderVariant);
        EXPECT_EQ(dialog.GetTitleText().ToStdWString(), c.title);
        const std::wstring message = dialog.GetMessageText().ToStdWString();
        ExpectPartsInOrder(message, c.inOrder);
        for (const std::wstring& part : c.absent)
            EXPECT_EQ(message.find(part), std::wstring::npos) << part;

        // Shown: the variant's buttons and box text; the message as built (line ends as shown).
        const SRun run = Run(dialog, [&] { dialog.UI.No->click(); });
        EXPECT_EQ(run.result, 2);
        EXPECT_EQ(run.title, c.title);
        EXPECT_EQ(run.resumeShown, !c.folderVariant);
        // GetMessageText ends lines with \r\n. The label holds the same text with each \r removed.
        std::wstring shownMessage = message;
        std::erase(shownMessage, L'\r');
        EXPECT_EQ(run.message, shownMessage);
        // The text of the apply-to-all box follows the variant.
        EXPECT_EQ(FromQString(dialog.UI.ApplyToAll->text()).ToStdWString(),
                  c.folderVariant ? L"Apply selection to all folders" : L"Apply selection to all files");
    }
}

// The question in Russian and Ukrainian writes the sizes as the panes' Size column does in that
// language (its units, its decimal comma, the word for bytes in the form its number takes), never as
// a bare count of bytes.
TEST_F(OverwriteDialogTest, SizesReadInTheLanguageOfTheWindow)
{
    // Each language gets its own run of the child suite, chosen by the filter. A failure in that
    // run fails this test.
    for (const char* language : {"RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "OverwriteDialogInLanguageChildHalf.*");
}

// Not a test of its own: the test above runs it in the language it names.
using OverwriteDialogInLanguageChildHalf = testsupport::CSecondRunSuite<OverwriteDialogTest>;

// Runs only in the second run, whose language picks its row. ASSERT_NE stops the test when the
// current language has no row.
TEST_F(OverwriteDialogInLanguageChildHalf, SizesAreTheLanguagesFormattedSizes)
{
    const struct {
        const wchar_t* language;
        std::vector<std::wstring> inOrder;
    } languages[] = {
        {L"RUS", {L"/pub/big.iso\r\nРазмер: 7 байт\r\n", L"/home/u/big.iso\r\nРазмер: 5,00 ГБ (5368709120 байт)\r\n"}},
        {L"UKR", {L"/pub/big.iso\r\nРозмір: 7 байтів\r\n", L"/home/u/big.iso\r\nРозмір: 5,00 ГБ (5368709120 байтів)\r\n"}},
    };
    // find_if over the plain array returns a pointer. The end pointer means no row matched.
    const auto* language = std::find_if(std::begin(languages), std::end(languages),
                                        [](const auto& l) { return GetCurrentLanguage() == plib::TString(l.language); });
    ASSERT_NE(language, std::end(languages)) << "the question is not translated";
    CConfirmOverwriteDialog dialog;
    dialog.m_FirstEntry = Entry(L"/home/u/big.iso", false, 5 * GiB);
    dialog.m_SecondEntry = Entry(L"/pub/big.iso", false, 7);
    ExpectPartsInOrder(dialog.GetMessageText().ToStdWString(), language->inOrder);
    // As shown.
    const SRun run = Run(dialog, [&] { dialog.UI.No->click(); });
    // The label has no \r, so the parts with \r\n cannot be matched there. Only the size with its
    // decimal comma and unit is looked for.
    EXPECT_NE(run.message.find(L"5,00 ГБ"), std::wstring::npos) << plib::TString(run.message).ToUtf8();
}

// Every way out keeps the apply-to-all box as it was ticked, including No, Escape and the close
// box. Yes and Enter give 1, the Resume button gives 1043, and No, Escape and the close box give
// 2.
TEST_F(OverwriteDialogTest, ButtonsKeysAndTheCloseBoxGiveTheirResultsAndTheBoxIsAlwaysRead)
{
    CConfirmOverwriteDialog dialog;
    dialog.m_FirstEntry = Entry(L"/home/u/a.txt", false, 4);
    dialog.m_SecondEntry = Entry(L"/pub/a.txt", false, 3);
    struct Case {
        const char* name;
        bool tick;
        std::function<void()> act;
        int result;
    } const cases[] = {
        {"Yes", false, [&] { dialog.UI.Yes->click(); }, 1},
        {"Resume", true, [&] { dialog.UI.Resume->click(); }, 1043},
        {"No", true, [&] { dialog.UI.No->click(); }, 2},
        {"Enter", false, [&] { QTest::keyClick(&dialog, Qt::Key_Return); }, 1},
        {"Escape", true, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); }, 2},
        {"close box", true, [&] { dialog.close(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SRun run = Run(dialog, [&] {
            // Every run starts with the box clear.
            EXPECT_FALSE(dialog.UI.ApplyToAll->isChecked());
            // The box is ticked in the shown dialog, after the check that it starts clear and
            // before the action closes the dialog.
            dialog.UI.ApplyToAll->setChecked(c.tick);
            c.act();
        });
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.applyToAll, c.tick);
    }
}

// Enter gives the default button, which has the focus when the question opens: "No" where "Yes"
// would delete a folder, or a file to put a folder in its place; "Yes" elsewhere. One object asks
// the questions in turn, as a copy does.
TEST_F(OverwriteDialogTest, EnterSaysNoWhereYesWouldDeleteAFolderOrAFileForOne)
{
    // Each variant sets both flags at once, because the dialog is reused and a flag from an
    // earlier case would otherwise carry over. In this table, Enter gives 2 for every Replacement
    // row and for a rename that involves a folder, and 1 for the rest.
    enum EVariant { Transfer, Replacement, Rename };
    struct Case {
        const char* name;
        EVariant variant;
        WIN32_FIND_DATAW source;
        WIN32_FIND_DATAW existing;
        int enter;
    } const cases[] = {
        {"a file over a file", Transfer, Entry(L"/src/a.txt", false, 4), Entry(L"/dst/a.txt", false, 3), 1},
        {"a folder merged into a folder", Transfer, Entry(L"/src/d", true), Entry(L"/dst/d", true), 1},
        {"a file in the place of a folder", Replacement, Entry(L"/src/big.bin", false, 4), Entry(L"/dst/big.bin", true), 2},
        {"a folder in the place of a file", Replacement, Entry(L"/src/sub", true), Entry(L"/dst/sub", false, 10), 2},
        {"the file over a file once more", Transfer, Entry(L"/src/a.txt", false, 4), Entry(L"/dst/a.txt", false, 3), 1},
        {"a rename onto a file", Rename, Entry(L"/pub/a.txt", false, 4), Entry(L"/pub/b.txt", false, 2), 1},
        {"a rename onto a folder", Rename, Entry(L"/pub/a.txt", false, 4), Entry(L"/pub/docs", true), 2},
        {"a folder renamed onto a file", Rename, Entry(L"/pub/d1", true), Entry(L"/pub/b.txt", false, 2), 2},
    };
    CConfirmOverwriteDialog dialog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.m_ReplacesOtherKind = c.variant == Replacement;
        dialog.m_RenameQuestion = c.variant == Rename;
        dialog.m_FirstEntry = c.source;
        dialog.m_SecondEntry = c.existing;
        QPushButton* focused = nullptr;
        const SRun run = Run(dialog, [&] {
            focused = qobject_cast<QPushButton*>(dialog.focusWidget());
            QTest::keyClick(focused ? static_cast<QWidget*>(focused) : &dialog, Qt::Key_Return);
        });
        EXPECT_EQ(run.result, c.enter);
        // The expected button must have the focus and be the default, and the other button must
        // not be the default. Example: a file in the place of a folder expects No, with result 2.
        QPushButton* const expected = c.enter == 1 ? dialog.UI.Yes : dialog.UI.No;
        EXPECT_EQ(focused, expected);
        EXPECT_TRUE(expected->isDefault());
        EXPECT_FALSE((c.enter == 1 ? dialog.UI.No : dialog.UI.Yes)->isDefault());
    }
}

// The static CanResume and the shown Resume button must agree. Resume is offered for a file over a
// file when the existing size is no larger than the source. The 4 GiB + 1 against 4 GiB + 2 case
// shows that the full 64-bit sizes are compared. A folder source is refused even over an empty
// file.
TEST_F(OverwriteDialogTest, ResumeIsOfferedOnlyWhereTheTargetIsNoLargerThanTheSource)
{
    struct Case {
        const char* name;
        WIN32_FIND_DATAW source;
        WIN32_FIND_DATAW target;
        bool offered;
    } const cases[] = {
        {"shorter copy", Entry(L"/r/a.bin", false, 15), Entry(L"/l/a.bin", false, 6), true},
        {"equal sizes", Entry(L"/r/a.bin", false, 15), Entry(L"/l/a.bin", false, 15), true},
        {"larger target", Entry(L"/r/a.bin", false, 6), Entry(L"/l/a.bin", false, 15), false},
        {"larger beyond 4 GiB", Entry(L"/r/a.bin", false, 4 * GiB + 1), Entry(L"/l/a.bin", false, 4 * GiB + 2), false},
        {"empty source over a file", Entry(L"/r/a.bin", false, 0), Entry(L"/l/a.bin", false, 1), false},
        {"folder source over a file", Entry(L"/r/a.bin", true), Entry(L"/l/a.bin", false, 0), false},
        {"file over a folder", Entry(L"/r/a.bin", false, 6), Entry(L"/l/a.bin", true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CConfirmOverwriteDialog::CanResume(c.source, c.target), c.offered);
        CConfirmOverwriteDialog dialog;
        dialog.m_FirstEntry = c.source;
        dialog.m_SecondEntry = c.target;
        // With the box hidden or not, No still gives 2.
        const SRun run = Run(dialog, [&] { dialog.UI.No->click(); });
        EXPECT_EQ(run.resumeShown, c.offered);
        EXPECT_EQ(run.result, 2);
    }
}

// A rename question has the title Rename and never talks of merging. Its dialog shows neither
// Resume nor the apply-to-all box, and Yes gives 1.
TEST_F(OverwriteDialogTest, TheRenameQuestionNamesTheExistingEntryAndOffersOnlyYesAndNo)
{
    struct Case {
        const char* name;
        WIN32_FIND_DATAW renamed;
        WIN32_FIND_DATAW existing;
        std::vector<std::wstring> inOrder;
    } const cases[] = {
        {"file onto a file", Entry(L"/pub/a.txt", false, 4), Entry(L"/pub/b.txt", false, 2),
         {L"There's already a file named 'b.txt' ", L"replace the file\r\n/pub/b.txt\r\nSize: 2 bytes",
          L"with this one:\r\n/pub/a.txt\r\nSize: 4 bytes"}},
        {"file onto a folder", Entry(L"/pub/a.txt", false, 4), Entry(L"/pub/docs", true),
         {L"There's already a folder named 'docs'", L"replace the folder\r\n/pub/docs\r\n",
          L"with this one:\r\n/pub/a.txt\r\nSize: 4 bytes"}},
        {"folder onto a folder", Entry(L"/pub/d1", true), Entry(L"/pub/d2", true),
         {L"folder named 'd2'", L"/pub/d2\r\n", L"with this one:\r\n/pub/d1\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfirmOverwriteDialog dialog;
        dialog.m_RenameQuestion = true;
        dialog.m_FirstEntry = c.renamed;
        dialog.m_SecondEntry = c.existing;
        EXPECT_EQ(dialog.GetTitleText().ToStdWString(), L"Rename");
        const std::wstring message = dialog.GetMessageText().ToStdWString();
        ExpectPartsInOrder(message, c.inOrder);
        EXPECT_EQ(message.find(L"merge"), std::wstring::npos);
        bool boxShown = true;
        const SRun run = Run(dialog, [&] {
            boxShown = dialog.UI.ApplyToAll->isVisible();
            dialog.UI.Yes->click();
        });
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.title, L"Rename");
        EXPECT_FALSE(run.resumeShown);
        EXPECT_FALSE(boxShown);
    }
}

TEST_F(OverwriteDialogTest, AReplacementOfTheOtherKindNamesWhatTheFolderHoldsAndStandsForItselfAlone)
{
    // This summary of the existing folder goes in m_SecondEntryContents. The message gives it,
    // word for word, after the folder's path.
    const std::wstring holds = L"Files: 2, folders: 1, size: 9 bytes\r\nphoto.jpg\r\ninner/keep.txt\r\n";
    struct Case {
        const char* name;
        WIN32_FIND_DATAW source;
        WIN32_FIND_DATAW existing;
        std::wstring title;
        std::vector<std::wstring> inOrder;
        bool onServer = false;   // the existing entry is an upload's target
    } const cases[] = {
        {"a file against a folder", Entry(L"/src/tree/big.bin", false, 4000000), Entry(L"/dst/tree/big.bin", true),
         L"Confirm folder replacement",
         {L"There's already a folder named 'big.bin'", L"delete the folder with everything in it\r\n/dst/tree/big.bin\r\n" + holds,
          L"\r\nand put this file in its place:\r\n/src/tree/big.bin\r\nSize: 3.81 MB (4000000 bytes)"}},
        {"a folder against a file", Entry(L"/src/tree/sub", true), Entry(L"/dst/tree/sub", false, 10),
         L"Confirm file overwrite",
         {L"There's already a file named 'sub' ", L"delete the file\r\n/dst/tree/sub\r\nSize: 10 bytes",
          L"and put this folder in its place:\r\n/src/tree/sub\r\n"}},
        // An upload does not replace a server folder: the question says what its Yes does.
        {"a file against a server folder", Entry(L"/src/tree/big.bin", false, 4000000), Entry(L"/dst/tree/big.bin", true),
         L"Folder on the server",
         {L"There's already a folder named 'big.bin' on the server\r\n/dst/tree/big.bin\r\n",
          L"This file cannot take its place:\r\n/src/tree/big.bin\r\nSize: 3.81 MB (4000000 bytes)",
          L"An upload does not replace a server folder: remove the folder on the server first. Yes leaves the folder as "
          L"it is and the file's transfer fails saying so; No skips the file."},
         true},
        // A folder upload does replace a server file.
        {"a folder against a server file", Entry(L"/src/tree/sub", true), Entry(L"/dst/tree/sub", false, 10),
         L"Confirm file overwrite",
         {L"There's already a file named 'sub' ", L"delete the file\r\n/dst/tree/sub\r\nSize: 10 bytes",
          L"and put this folder in its place:\r\n/src/tree/sub\r\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfirmOverwriteDialog dialog;
        dialog.m_ReplacesOtherKind = true;
        dialog.m_FirstEntry = c.source;
        dialog.m_SecondEntry = c.existing;
        // An existing entry on the server has no contents summary; an empty string is passed.
        dialog.m_SecondEntryContents = c.onServer ? plib::TString() : plib::TString(holds);
        // With the folder on the server, a file upload gets its own title and text. A folder over
        // a server file reads as it does locally. The source's 4000000 bytes show as 4000000 /
        // 1048576 ≈ 3.81 MB.
        dialog.m_SecondEntryOnServer = c.onServer;
        EXPECT_EQ(dialog.GetTitleText().ToStdWString(), c.title);
        const std::wstring message = dialog.GetMessageText().ToStdWString();
        ExpectPartsInOrder(message, c.inOrder);
        EXPECT_EQ(message.find(L"merge"), std::wstring::npos);

        // Shown: Yes and No only, no box for all (a box ticked all the same counts for nothing).
        const SRun run = Run(dialog, [&] {
            dialog.UI.ApplyToAll->setChecked(true);
            dialog.UI.Yes->click();
        });
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.title, c.title);
        EXPECT_FALSE(run.resumeShown);
        EXPECT_FALSE(run.boxShown);
        EXPECT_FALSE(run.applyToAll);

        // A test answer for all stands for this question alone; Resume is no answer here.
        for (const auto& [answer, result] : {std::pair<const wchar_t*, int>{L"1,all", 1}, {L"1043,all", 2}}) {
            // The lambda keeps its own copy of the answer pointer. DoModal takes this answer
            // without showing the dialog: "1,all" gives 1, and "1043,all" gives 2. In both cases
            // m_ApplyToAll stays false.
            plib::SetTestAnswerFunction([answer = answer](const plib::CTestQuestion&) { return std::optional<plib::TString>(answer); });
            EXPECT_EQ(dialog.DoModal(), result) << plib::TString(answer).ToUtf8();
            EXPECT_FALSE(dialog.m_ApplyToAll) << plib::TString(answer).ToUtf8();
            // Clearing the function makes the next case's Run show the dialog again.
            plib::SetTestAnswerFunction(nullptr);
        }
    }
}

// Asked again after an upload's "Resume transfer" onto a server file that is not the upload's start:
// the message says so, the buttons read "Overwrite" and "Skip", and there is neither "Resume
// transfer" nor the box. The scan asks its questions of a level with one object: the next question
// has its "Yes" and "No" again.
TEST_F(OverwriteDialogTest, TheQuestionAskedAgainAfterAResumeOffersOnlyOverwriteAndSkip)
{
    // One dialog serves all three cases. The last case sets m_ResumeRefused back to false and
    // expects Yes, No, Resume and the box again, so that flag decides the variant.
    CConfirmOverwriteDialog dialog;
    dialog.m_FirstEntry = Entry(L"/home/u/y.bin", false, 6326922);
    dialog.m_SecondEntry = Entry(L"/up/y.bin", false, 1000000);
    struct Case {
        const char* name;
        bool again;
        bool clickYes;
        int result;
    } const cases[] = {
        {"asked again, Overwrite", true, true, 1},
        {"asked again, Skip", true, false, 2},
        {"the next question", false, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.m_ResumeRefused = c.again;
        // The message is built again after the flag changes, so it matches the flag in each case.
        const std::wstring message = dialog.GetMessageText().ToStdWString();
        EXPECT_EQ(dialog.GetTitleText().ToStdWString(), L"Confirm file overwrite");
        if (c.again)
            ExpectPartsInOrder(message, {L"The server's file 'y.bin' does not begin with the bytes of this file, so the upload "
                                         L"cannot resume it.",
                                         L"replace the file\r\n/up/y.bin\r\nSize: ", L"(1000000 bytes)",
                                         L"with this one:\r\n/home/u/y.bin\r\nSize: ", L"(6326922 bytes)"});
        else
            EXPECT_EQ(message.find(L"cannot resume"), std::wstring::npos) << message;
        // The button texts are read in the shown dialog, before the click closes it.
        std::wstring yes, no;
        const SRun run = Run(dialog, [&] {
            yes = FromQString(dialog.UI.Yes->text()).ToStdWString();
            no = FromQString(dialog.UI.No->text()).ToStdWString();
            (c.clickYes ? dialog.UI.Yes : dialog.UI.No)->click();
        });
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(yes, c.again ? L"Overwrite" : L"Yes");
        EXPECT_EQ(no, c.again ? L"Skip" : L"No");
        EXPECT_EQ(run.resumeShown, !c.again);
        EXPECT_EQ(run.boxShown, !c.again);
    }
    // The test answer provider: "Resume transfer" is no answer to the question asked again.
    dialog.m_ResumeRefused = true;
    // With resume refused, the answer 1043 counts as No (2). "1,all" gives 1 but does not set
    // apply-to-all.
    for (const auto& [answer, result] : {std::pair<const wchar_t*, int>{L"1", 1}, {L"2", 2}, {L"1043", 2}, {L"1,all", 1}}) {
        plib::SetTestAnswerFunction([answer = answer](const plib::CTestQuestion&) { return std::optional<plib::TString>(answer); });
        EXPECT_EQ(dialog.DoModal(), result) << plib::TString(answer).ToUtf8();
        EXPECT_FALSE(dialog.m_ApplyToAll) << plib::TString(answer).ToUtf8();
        plib::SetTestAnswerFunction(nullptr);
    }
}

// The shown height is compared with the template's height, which MapDialogRect converts from 236 ×
// 130 dialog units to pixels. A short folder merge fits below it. Two paths with 400-character
// parts push the dialog above it.
TEST_F(OverwriteDialogTest, TheHeightFollowsTheMessage)
{
    CConfirmOverwriteDialog dialog;
    dialog.m_FirstEntry = Entry(L"/a", true);
    dialog.m_SecondEntry = Entry(L"/b/a", true);
    const int shortHeight = Run(dialog, [&] { dialog.UI.No->click(); }).height;
    dialog.m_FirstEntry = Entry(L"/" + std::wstring(400, L'x') + L"/" + std::wstring(400, L'y'), false, 1);
    dialog.m_SecondEntry = Entry(L"/" + std::wstring(400, L'z') + L"/" + std::wstring(400, L'y'), false, 2);
    const int longHeight = Run(dialog, [&] { dialog.UI.No->click(); }).height;
    const int templateHeight = dialog.MapDialogRect(QRect(0, 0, 236, 130)).height();
    EXPECT_LT(shortHeight, templateHeight);
    EXPECT_GT(longHeight, templateHeight);
}

// The answer function is called in place of showing the dialog; each call gets the question's kind
// and its title. An unknown answer ("7") or no answer gives 2, as Escape does. Resume (1043) is
// answered only for a file no larger than the 4-byte source: 3 or 4 resumes, 5 gives 2, and a
// folder gives 2.
TEST_F(OverwriteDialogTest, TheTestAnswerProviderAnswersWithoutShowing)
{
    struct Case {
        std::optional<std::wstring> answer;
        bool folderTarget;
        int result;
        bool applyToAll;
        // The default size of 3 is below the source's 4 bytes, so Resume is allowed unless a case
        // sets a larger size.
        ULONGLONG targetSize = 3;
    } const cases[] = {
        {L"1", false, 1, false},        {L"1043,all", false, 1043, true}, {L"2,all", true, 2, true},
        {L"1,all", true, 1, true},      {L"1043", true, 2, false},        // no Resume for a folder
        {L"7", false, 2, false},        {std::nullopt, false, 2, false},  // no answer: as Esc
        {L"1043", false, 2, false, 5},                                    // no Resume over a larger file
        {L"1043", false, 1043, false, 4},                                 // an equal one resumes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer ? plib::TString(*c.answer).ToUtf8() : "unanswered");
        std::wstring askedTitle;
        plib::SetTestAnswerFunction([&](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            EXPECT_EQ(question.Kind.ToStdWString(), L"overwrite");
            askedTitle = question.Title.ToStdWString();
            if (!c.answer)
                return std::nullopt;
            return plib::TString(*c.answer);
        });
        CConfirmOverwriteDialog dialog;
        dialog.m_FirstEntry = Entry(L"/home/u/a.txt", false, 4);
        dialog.m_SecondEntry = Entry(L"/pub/a.txt", c.folderTarget, c.targetSize);
        dialog.m_ApplyToAll = !c.applyToAll;
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_EQ(dialog.m_ApplyToAll, c.applyToAll);
        // The dialog was answered and never shown.
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(askedTitle, c.folderTarget ? L"Confirm directory merge" : L"Confirm file overwrite");
    }
}

} // namespace
