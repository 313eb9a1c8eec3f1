// Renames in place whose new name is taken where the pane's listing does not show it (in another
// folder, or by a file made since the listing), and renames onto a taken name that fail after the
// user said "Yes": one table for the local pane and both servers, the bytes on disk asserted.
#pragma once

#include "pane_test_support.h"

#include "base/test_answers.h"

#include <gtest/gtest.h>

#include <QLineEdit>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace panetest {

// What a file on disk holds; "(none)" when there is no such file.
inline std::string FileBytes(const std::filesystem::path& path)
{
    if (!std::filesystem::is_regular_file(path))
        return "(none)";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The questions asked while it lives (kind, title, first text), each answered with `answer`.
class CRenameQuestions {
public:
    struct SAsked {
        std::wstring kind, title, text;
    };
    CRenameQuestions()
    {
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            asked.push_back({question.Kind.ToStdWString(), question.Title.ToStdWString(),
                             question.Texts.empty() ? std::wstring() : question.Texts[0].ToStdWString()});
            return plib::TString(answer);
        });
    }
    ~CRenameQuestions() { plib::SetTestAnswerFunction({}); }
    CRenameQuestions(const CRenameQuestions&) = delete;
    CRenameQuestions& operator=(const CRenameQuestions&) = delete;

    std::vector<SAsked> asked;
    std::wstring answer;
};

// Makes a file with its bytes on the disk of the pane's file system, relative to its folder `disk`
// (as the server's own user where there is a server).
using DiskFilePut = std::function<void(const std::string& relative, const std::string& bytes)>;

// The pane's file system holds, under `disk` (the folder `folder` of the pane's paths), the file
// b.txt ("UP") and the folder w with a.txt ("AAAA"), b.txt ("BB") and sub/b.txt ("SUB"), made
// afresh for each case. Each case lists w, renames a.txt in place to the typed name and answers the
// question, if one is asked. `asideOnFailure`: the file system's replacing rename moves the taken
// file aside first (a server's), so that a failed rename says that it is kept as it was.
inline void CheckRenamesOntoNamesTheListingDoesNotShow(CFileBrowserDialog& pane, const std::filesystem::path& disk,
                                                       const std::wstring& folder, const DiskFilePut& put,
                                                       bool asideOnFailure)
{
    namespace fs = std::filesystem;
    CRenameQuestions questions;
    std::vector<CRenameQuestions::SAsked>& asked = questions.asked;
    std::wstring& answer = questions.answer;
    struct Case {
        const char* name;
        std::wstring typed;
        std::string madeAfterListing;   // a file made once w is listed ("" none)
        bool sourceGoneFirst;           // a.txt removed once w is listed
        std::wstring answer;            // 1 "Yes", 2 "No"; "" when no question is asked
        std::string target;             // relative to `disk`
        std::string targetHolds;
        bool sourceStays;
    } const cases[] = {
        {"a taken name in a sub-folder, No", L"sub/b.txt", "", false, L"2", "w/sub/b.txt", "SUB", true},
        {"a taken name in a sub-folder, Yes", L"sub/b.txt", "", false, L"1", "w/sub/b.txt", "AAAA", false},
        {"a taken name in the parent folder, No", L"../b.txt", "", false, L"2", "b.txt", "UP", true},
        {"a taken name in the parent folder, Yes", L"../b.txt", "", false, L"1", "b.txt", "AAAA", false},
        {"a free name in a sub-folder: a move", L"sub/new.txt", "", false, L"", "w/sub/new.txt", "AAAA", false},
        {"a taken name the listing shows, No", L"b.txt", "", false, L"2", "w/b.txt", "BB", true},
        {"a name taken since the listing, No", L"made.txt", "w/made.txt", false, L"2", "w/made.txt", "MADE", true},
        {"a name taken since the listing, Yes", L"made.txt", "w/made.txt", false, L"1", "w/made.txt", "AAAA", false},
        {"Yes, and the rename fails: the source went after the listing", L"b.txt", "", true, L"1", "w/b.txt", "BB", false},
        {"Yes into a sub-folder, and the rename fails", L"sub/b.txt", "", true, L"1", "w/sub/b.txt", "SUB", false},
        // An entry is no collision with itself: names are compared as they are kept (case matters).
        {"a case-only rename", L"A.txt", "", false, L"", "w/A.txt", "AAAA", false},
        {"the entry's own name written another way", L"./a.txt", "", false, L"", "w/a.txt", "AAAA", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(disk / "w");
        fs::remove(disk / "b.txt");
        put("b.txt", "UP");
        put("w/a.txt", "AAAA");
        put("w/b.txt", "BB");
        put("w/sub/b.txt", "SUB");
        pane.ChangeDirectory(true, plib::TString(), plib::TString(folder + L"w/"));
        ASSERT_TRUE(kittest::WaitUntil(
            [&] { return WaitListed(pane, folder + L"w/", 0) && RowNames(pane) == DiskFolderNames(disk / "w"); }, 30000));
        const int refusals = CountLines(pane, L"Error. Could not rename a.txt : ");
        asked.clear();
        answer = c.answer;

        SelectRows(pane, {L"a.txt"});
        pane.OnGridKeyDown(Qt::Key_F2);
        QLineEdit* editor = NameEditor(pane);
        ASSERT_NE(editor, nullptr);
        if (!c.madeAfterListing.empty())
            put(c.madeAfterListing, "MADE");
        if (c.sourceGoneFirst)
            fs::remove(disk / "w/a.txt");
        editor->setText(QString::fromStdWString(c.typed));
        ASSERT_TRUE(EndNameEdit(pane, Qt::Key_Return));

        const bool fails = c.sourceGoneFirst;
        if (c.answer.empty()) {
            EXPECT_TRUE(kittest::WaitUntil([&] { return FileBytes(disk / c.target) == c.targetHolds; }, 30000));
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_TRUE(kittest::WaitUntil([&] { return !asked.empty(); }, 30000));
            ASSERT_GE(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, L"overwrite");
            EXPECT_EQ(asked[0].title, L"Rename");
            const std::wstring named = L"There's already a file named '" + fs::path(c.target).filename().wstring() + L"'";
            EXPECT_NE(asked[0].text.find(named), std::wstring::npos) << plib::TString(asked[0].text).ToUtf8();
            if (fails) {
                EXPECT_TRUE(kittest::WaitUntil([&] { return CountLines(pane, L"Error. Could not rename a.txt : ") > refusals; },
                                               30000));
                if (asideOnFailure) {
                    const std::wstring kept = L"(the file " + folder + W(c.target) + L" is kept as it was)";
                    EXPECT_EQ(CountLines(pane, kept), 1) << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
                }
                // The folder's new listing adds its lines after the failure, which stays the line shown.
                EXPECT_TRUE(kittest::WaitUntil(
                    [&] {
                        const QStringList lines = StatusLinesQ(pane);
                        int failure = -1;
                        for (int i = 0; i < lines.size(); ++i)
                            if (lines[i].contains(QStringLiteral("Error. Could not rename a.txt : ")))
                                failure = i;
                        for (int i = failure + 1; failure >= 0 && i < lines.size(); ++i)
                            if (lines[i].contains(QStringLiteral("content retrieved")))
                                return true;
                        return false;
                    },
                    30000))
                    << FromQString(StatusLinesQ(pane).join("|")).ToUtf8();
                EXPECT_TRUE(pane.UI.StatusLines->currentText().contains(QStringLiteral("Error. Could not rename a.txt : ")))
                    << FromQString(pane.UI.StatusLines->currentText()).ToUtf8();
                // And a message that stays until the user has read it.
                EXPECT_TRUE(kittest::WaitUntil([&] { return asked.size() == 2; }, 30000));
                if (asked.size() == 2) {
                    EXPECT_EQ(asked[1].kind, L"task");
                    EXPECT_NE(asked[1].text.find(L"Error. Could not rename a.txt : "), std::wstring::npos)
                        << plib::TString(asked[1].text).ToUtf8();
                }
            } else {
                if (c.answer == L"1") {
                    EXPECT_TRUE(kittest::WaitUntil([&] { return FileBytes(disk / c.target) == c.targetHolds; }, 30000));
                }
                EXPECT_EQ(asked.size(), 1u);
            }
        }
        // Nothing is left aside, whatever happened; the pane shows what w holds now.
        pane.OnGridKeyDown(Qt::Key_F5);
        EXPECT_TRUE(kittest::WaitUntil(
            [&] { return WaitListed(pane, {}, 0) && RowNames(pane) == DiskFolderNames(disk / "w"); }, 30000));
        EXPECT_EQ(FileBytes(disk / c.target), c.targetHolds);
        EXPECT_EQ(fs::exists(disk / "w/a.txt"), c.sourceStays);
        // A question would have come before the new listing (the pane's client asks in order).
        if (c.answer.empty()) {
            EXPECT_TRUE(asked.empty());
        }
        for (const auto& entry : fs::recursive_directory_iterator(disk))
            EXPECT_EQ(entry.path().filename().string().find(".replaced"), std::string::npos) << entry.path();
    }
}

} // namespace panetest
