// The bookmark dialog: the name that follows the remote path, the paths as saved, the folder picker
// and the test answer provider's form.
#include "servers/bookmark_properties_dialog.h"

#include "server_test_support.h"

#include "uikit/qt_string.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

namespace {

servertest::CClientHome g_Home;

// Reads a field's text as a std::wstring through the project's QString conversion.
std::wstring Text(const QLineEdit* edit)
{
    return FromQString(edit->text()).ToStdWString();
}

class BookmarkDialog : public testing::Test {
protected:
    // Runs once before the suite's first test so that dialogs can be made.
    static void SetUpTestSuite() { servertest::EnsureGui(); }

    // The dialog has no parent and is created before it is returned, so a test can set its fields
    // at once; the default bookmark is empty.
    std::unique_ptr<CBookmarkPropertiesDialog> Make(const CServerBookmark& bookmark = {})
    {
        auto dialog = std::make_unique<CBookmarkPropertiesDialog>(nullptr, bookmark);
        dialog->Create();
        return dialog;
    }
};

TEST_F(BookmarkDialog, TheNameFollowsTheRemotePathUntilTyped)
{
    auto dialog = Make();
    // The name follows the remote path without its leading slashes and with . and .. resolved, so
    // "//pub/./x/../files/" gives "pub/files/". Typing a name stops the following; clearing it
    // starts it again.
    struct Step {
        const wchar_t* field;   // "name" or "remote"
        const wchar_t* text;
        const wchar_t* name;    // the name field afterwards
    } steps[] = {
        {L"remote", L"/pub/files", L"pub/files"},
        {L"remote", L"//pub/./x/../files/", L"pub/files/"},
        {L"name", L"mine", L"mine"},
        {L"remote", L"/other", L"mine"},
        {L"name", L"", L""},
        {L"remote", L"/again", L"again"},
        {L"remote", L"", L""},
    };
    for (const Step& step : steps) {
        // Picks the field this step types into; the name is checked right after setText, with no
        // OK.
        QLineEdit* field = std::wstring(step.field) == L"name" ? dialog->UI.Name : dialog->UI.RemotePath;
        field->setText(QString::fromWCharArray(step.text));
        EXPECT_EQ(Text(dialog->UI.Name), step.name) << plib::TString(step.text).ToUtf8();
    }
}

TEST_F(BookmarkDialog, AnOpenedBookmarkFollowsOnlyWhenItsNameIsItsPath)
{
    // Bookmarks are given as name, local path, remote path. An opened bookmark follows only while
    // its name equals the one its remote path gives, "///pub" counting as "pub"; an empty name is
    // filled from the path and then follows.
    struct Case {
        CServerBookmark bookmark;
        const wchar_t* shownName;
        const wchar_t* nameAfterEdit;
    } cases[] = {
        {{L"pub", L"", L"/pub"}, L"pub", L"docs"},
        {{L"pub", L"", L"///pub"}, L"pub", L"docs"},
        {{L"mine", L"", L"/pub"}, L"mine", L"mine"},
        {{L"", L"", L"/pub"}, L"pub", L"docs"},   // an empty name shows the path's at once
    };
    for (const Case& c : cases) {
        auto dialog = Make(c.bookmark);
        EXPECT_EQ(Text(dialog->UI.Name), c.shownName);
        // The remote path is shown as stored, slashes and all.
        EXPECT_EQ(Text(dialog->UI.RemotePath), c.bookmark.RemotePath.ToStdWString());
        dialog->UI.RemotePath->setText(QStringLiteral("/docs"));
        EXPECT_EQ(Text(dialog->UI.Name), c.nameAfterEdit) << c.bookmark.Name.ToUtf8();
    }
}

TEST_F(BookmarkDialog, OkSavesTheRemotePathWithALeadingSlashAndTheLocalPathAsTyped)
{
    // On OK the remote path gets one leading slash and its .. resolved, an empty one saving "/";
    // an empty name takes the path's, as "pub"; the local path keeps its spaces and tilde.
    struct Case {
        const wchar_t* name;
        const wchar_t* remote;
        const wchar_t* local;
        CServerBookmark saved;
    } cases[] = {
        {L"", L"", L"", {L"", L"", L"/"}},
        {L"", L"pub", L"", {L"pub", L"", L"/pub"}},
        {L"x", L"pub/a/../b/", L"  ~/My Files ", {L"x", L"  ~/My Files ", L"/pub/b/"}},
        {L"y", L"/", L"/tmp", {L"y", L"/tmp", L"/"}},
    };
    for (const Case& c : cases) {
        auto dialog = Make();
        dialog->show();
        dialog->UI.RemotePath->setText(QString::fromWCharArray(c.remote));
        dialog->UI.Name->setText(QString::fromWCharArray(c.name));
        dialog->UI.LocalPath->setText(QString::fromWCharArray(c.local));
        dialog->OnOK();
        EXPECT_EQ(dialog->result(), IDOK);
        EXPECT_EQ(dialog->m_Bookmark.Name.ToStdWString(), c.saved.Name.ToStdWString()) << plib::TString(c.remote).ToUtf8();
        EXPECT_EQ(dialog->m_Bookmark.RemotePath.ToStdWString(), c.saved.RemotePath.ToStdWString());
        EXPECT_EQ(dialog->m_Bookmark.LocalPath.ToStdWString(), c.saved.LocalPath.ToStdWString());
    }
}

TEST_F(BookmarkDialog, BrowseReplacesTheLocalPathUnlessCancelled)
{
    // Once with a chosen folder, once with an empty answer, which leaves the local path as it was.
    for (const wchar_t* chosen : {L"/srv/data", L""}) {
        servertest::CAnswers answers;
        answers.Add(L"folder", L"Please choose a folder.", chosen);
        // The bookmark's local path, /home/start, is what an empty answer leaves.
        auto dialog = Make({L"", L"/home/start", L"/"});
        dialog->UI.Browse->click();
        EXPECT_EQ(answers.Asked(L"folder").size(), 1u);
        EXPECT_EQ(Text(dialog->UI.LocalPath), *chosen ? std::wstring(chosen) : L"/home/start");
    }
}

TEST_F(BookmarkDialog, TheTestAnswerTypesIntoTheFieldsOrCancels)
{
    // Answers are "ok" or "cancel", optionally followed by fields to type: an empty Name still
    // saves "pub/files"; Remote=docs alone also renames to "docs"; a field the form lacks ends in
    // IDCANCEL.
    struct Case {
        const wchar_t* answer;
        int result;
        CServerBookmark saved;
    } cases[] = {
        {L"ok", IDOK, {L"pub/files", L"/home", L"/pub/files"}},
        {L"ok,Name=", IDOK, {L"pub/files", L"/home", L"/pub/files"}},
        {L"ok,Name=n,Remote=docs,Local=/tmp", IDOK, {L"n", L"/tmp", L"/docs"}},
        {L"ok,Remote=docs", IDOK, {L"docs", L"/home", L"/docs"}},
        {L"ok,Other=1", IDCANCEL, {}},
        {L"cancel", IDCANCEL, {}},
    };
    for (const Case& c : cases) {
        servertest::CAnswers answers;
        answers.Add(L"bookmark", L"", c.answer);
        // No Create here: DoModal alone is enough for the answer provider to be asked once.
        CBookmarkPropertiesDialog dialog(nullptr, {L"pub/files", L"/home", L"/pub/files"});
        EXPECT_EQ(dialog.DoModal(), c.result) << plib::TString(c.answer).ToUtf8();
        const std::vector<std::wstring> asked = answers.Asked(L"bookmark");
        ASSERT_EQ(asked.size(), 1u);
        // The form lists name, remote path and local path in that order, whatever the answer.
        EXPECT_NE(asked[0].find(L"| pub/files | /pub/files | /home"), std::wstring::npos);
        if (c.result == IDOK) {
            EXPECT_EQ(dialog.m_Bookmark.Name.ToStdWString(), c.saved.Name.ToStdWString()) << plib::TString(c.answer).ToUtf8();
            EXPECT_EQ(dialog.m_Bookmark.RemotePath.ToStdWString(), c.saved.RemotePath.ToStdWString());
            EXPECT_EQ(dialog.m_Bookmark.LocalPath.ToStdWString(), c.saved.LocalPath.ToStdWString());
        }
    }
}

} // namespace
