/*
 * Runs the program's folder and file dialogs and turns framework filter strings into what
 * QFileDialog needs. Both dialogs first ask the test answer provider: an Answered state returns
 * its text, Unanswered behaves as a cancelled dialog, and any other state shows a non-native
 * QFileDialog. A filter is split at "|" into description and pattern pairs. ConvertFileFilterToQt
 * builds the Qt name filters, FindChosenFilter maps the filter the dialog reports back to its
 * number from 1, and GetFilterDefaultExtension with CompleteFileNameFromFilter append that pair's
 * extension. The file dialog's default suffix follows the selected filter through the
 * filterSelected signal, so its replace question concerns the completed name.
 */
#include "uikit/file_dialogs.h"

#include "uikit/qt_string.h"
#include "language/translation.h"
#include "base/path_utils.h"
#include "base/test_answers.h"

#include <QDir>
#include <QFileDialog>

#include <algorithm>

namespace {

// The filter's parts between the "|" separators.
std::vector<plib::TString> SplitFilter(const plib::TString& filter)
{
    // Each "|" starts a new part. ConvertFileFilterToQt stops at the first pair whose description
    // is empty, so the closing "||" ends the list there.
    return filter.Split(L"|");
}

// The provider's "file" answer: the path and the filter number after the last ",", when that is
// a number.
struct CFileAnswer {
    plib::TString Path;
    int FilterIndex = 1;
};

CFileAnswer ParseFileAnswer(const plib::TString& answer)
{
    // The last comma is taken, so commas inside the path survive: "/tmp/a,b,2" gives the path
    // "/tmp/a,b" and filter 2, while "/tmp/a,b" (the tail "b" is not a number) is taken whole with
    // filter 1.
    const int comma = answer.ReverseFindChar(L',');
    if (comma >= 0) {
        const plib::TString number = answer.Substr(comma + 1);
        // An empty tail, as in "/tmp/x,", is no number, so the comma stays part of the path.
        const bool allDigits = !number.IsEmpty() &&
                               std::all_of(number.c_str(), number.c_str() + number.Length(),
                                           [](wchar_t ch) { return ch >= L'0' && ch <= L'9'; });
        if (allDigits)
            return {answer.Substr(0, comma), number.ToInt(1)};
    }
    return {answer, 1};
}

// The number (from 1) of the name filter that the dialog reports as `chosen`, 0 for none. A dialog
// that hides the patterns names a filter by its description alone (the entry without the
// " (patterns)" that ConvertFileFilterToQt appends, blanks simplified).
int FindChosenFilter(const QStringList& nameFilters, const QString& chosen)
{
    for (int i = 0; i < nameFilters.size(); ++i) {
        const QString& entry = nameFilters[i];
        // The appended " (patterns)" is found by its last " (", so a description that holds
        // brackets still matches. "Text Files (*.txt)" with the patterns appended gives back "Text
        // Files (*.txt)" for the comparison.
        if (entry == chosen || entry.left(entry.lastIndexOf(QStringLiteral(" ("))).simplified() == chosen)
            return i + 1;
    }
    return 0;
}

} // namespace

QStringList ConvertFileFilterToQt(const plib::TString& filter)
{
    const std::vector<plib::TString> parts = SplitFilter(filter);
    QStringList result;
    // Steps over whole pairs only; a trailing description without its patterns part is dropped.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].IsEmpty())
            break;
        QStringList patterns;
        for (const plib::TString& pattern : parts[i + 1].Split(L";")) {
            const plib::TString trimmed = pattern.Trim();
            if (!trimmed.IsEmpty())
                patterns << (trimmed == plib::TString(L"*.*") ? QStringLiteral("*") : ToQString(trimmed));
        }
        result << QStringLiteral("%1 (%2)").arg(ToQString(parts[i]), patterns.join(QLatin1Char(' ')));
    }
    return result;
}

plib::TString GetFilterDefaultExtension(const plib::TString& filter, int filterIndex)
{
    const std::vector<plib::TString> parts = SplitFilter(filter);
    // Pair n has its patterns at part 2n - 1: pair 1 at part 1, pair 2 at part 3. The arithmetic
    // is done in long so that a large filterIndex cannot overflow int.
    const long position = 2L * filterIndex - 1;
    if (filterIndex < 1 || position >= static_cast<long>(parts.size()))
        return plib::TString();
    const plib::TString& pattern = parts[static_cast<std::size_t>(position)];
    // The first "." of the whole pattern text is used. "*.txt" gives "txt", while "*.txt;*.log"
    // gives "txt;*.log", which holds "*" and so gives no extension, as does "*.*".
    const int dot = pattern.Find(L".");
    if (dot < 0)
        return plib::TString();
    const plib::TString extension = pattern.Substr(dot + 1);
    return extension.Find(L"*") >= 0 ? plib::TString() : extension;
}

plib::TString CompleteFileNameFromFilter(const plib::TString& path, const plib::TString& filter, int filterIndex)
{
    const plib::TString extension = GetFilterDefaultExtension(filter, filterIndex);
    const plib::TString name = GetFileNameFromPath(path);
    // "/tmp/report" with a "*.txt" pair becomes "/tmp/report.txt". "report." counts as already
    // having an extension, so a trailing dot typed by the user stops the completion.
    const bool hasExtension = !GetFileExtension(name).IsEmpty() || (!name.IsEmpty() && name[name.Length() - 1] == L'.');
    if (extension.IsEmpty() || name.IsEmpty() || hasExtension)
        return path;
    return path + L"." + extension;
}

plib::TString BrowseForFolder(QWidget* owner, const plib::TString& title, const plib::TString& startFolder)
{
    plib::CTestQuestion question;
    question.Kind = L"folder";
    question.Title = title;
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    // An Answered text is returned as it stands, even when empty, and an empty text reads as
    // cancel. Any state other than Answered or Unanswered falls through to the real dialog.
    if (answer.State == plib::TestAnswerState::Answered)
        return answer.Text;
    if (answer.State == plib::TestAnswerState::Unanswered)
        return plib::TString();

    QString caption = ToQString(title);
    // CRLF is replaced first so that it becomes one blank rather than two.
    caption.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    QFileDialog dialog(owner, caption);
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setDirectory(startFolder.IsEmpty() ? QDir::homePath() : ToQString(startFolder));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return plib::TString();
    return FromQString(dialog.selectedFiles().front());
}

std::vector<plib::TString> ShowFileDialog(const plib::TString& filter, DWORD flags, QWidget* parent)
{
    // The dialog is an open dialog when either open flag is set, otherwise a save dialog. The
    // title follows the same test, and the test answer is matched on that title.
    const bool opens = (flags & (OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST)) != 0;
    const plib::TString title = Tr(opens ? L"Open" : L"Save As");

    plib::CTestQuestion question;
    question.Kind = L"file";
    question.Title = title;
    question.Texts.push_back(filter);
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    // An answered but empty text cancels, just as an unanswered question does.
    if (answer.State == plib::TestAnswerState::Unanswered ||
        (answer.State == plib::TestAnswerState::Answered && answer.Text.IsEmpty()))
        return {};
    if (answer.State == plib::TestAnswerState::Answered) {
        const CFileAnswer chosen = ParseFileAnswer(answer.Text);
        // A test answer always yields exactly one path, completed as if it had been typed into the
        // dialog.
        return {CompleteFileNameFromFilter(chosen.Path, filter, chosen.FilterIndex)};
    }

    const QStringList nameFilters = ConvertFileFilterToQt(filter);
    QFileDialog dialog(parent, ToQString(title));
    // HideNameFilterDetails makes Qt show, and may make it report, the description alone;
    // FindChosenFilter accepts both forms.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    if (flags & OFN_ALLOWMULTISELECT) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFiles);
    } else if (flags & OFN_FILEMUSTEXIST) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    }
    dialog.setNameFilters(nameFilters);
    // The dialog completes the name itself, so that its question before replacing a file concerns
    // the completed name.
    const auto setSuffix = [&dialog, &nameFilters, &filter](const QString& chosen) {
        dialog.setDefaultSuffix(ToQString(GetFilterDefaultExtension(filter, FindChosenFilter(nameFilters, chosen))));
    };
    // The first filter is the one shown at the start. filterSelected covers the filters the user
    // picks later.
    if (!nameFilters.isEmpty())
        setSuffix(nameFilters.front());
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, setSuffix);
    if (dialog.exec() != QDialog::Accepted)
        return {};

    // When the reported filter matches none of the entries, the index is 0.
    // GetFilterDefaultExtension then gives no extension, so the paths come back unchanged.
    const int filterIndex = FindChosenFilter(nameFilters, dialog.selectedNameFilter());
    std::vector<plib::TString> paths;
    for (const QString& path : dialog.selectedFiles())
        paths.push_back(CompleteFileNameFromFilter(FromQString(path), filter, filterIndex));
    return paths;
}
