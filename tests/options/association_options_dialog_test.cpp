// The protocol associations dialog on the desktop's own files (a throw-away session): the rows
// show the schemes the client handles now, OK takes the checked ones and gives the others back,
// the choice for changes by other programs is stored as the start-up check reads it, and the
// General page's button opens the dialog.
#include "uikit/grid_cell2.h"
#include "uikit/grid_window.h"
#include "tests/uikit/kit_test_app.h"
#include "uikit/task_dialog_config.h"
#include "tests/url_handlers/url_handler_env.h"
#include "url_handlers/default_handler.h"
#include "options/association_options_dialog.h"
#include "options/general_options_page.h"
#include "options/options_file_check.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

namespace {

using plib::TString;

// One grid row as the tests compare it: the scheme from the check cell, whether its box is ticked,
// and the Description text. The defaulted == compares all three fields, so whole vectors of rows
// can go through EXPECT_EQ.
struct RowState {
    std::string Scheme;
    bool Checked;
    std::string Description;
    bool operator==(const RowState&) const = default;
};

// gtest calls this to print a RowState in failure messages; {"SFTP", true, "Secure File Transfer
// Protocol"} prints as "SFTP [x] Secure File Transfer Protocol".
void PrintTo(const RowState& row, std::ostream* out)
{
    *out << row.Scheme << (row.Checked ? " [x] " : " [ ] ") << row.Description;
}

// A session in which "other-sftp.desktop" is the sftp handler; the client handles nothing yet.
class AssociationOptions : public ::testing::Test {
protected:
    // Installs other-sftp.desktop into the session and writes a user list that makes it the sftp
    // handler. The ASSERT stops the test before any dialog is built if that write fails.
    void SetUp() override
    {
        kittest::EnsureApplication();
        m_Session.InstallOtherApplication("other-sftp.desktop");
        ASSERT_TRUE(testsupport::WriteWholeFile(m_Session.UserList(),
                                                "[Default Applications]\nx-scheme-handler/sftp=other-sftp.desktop\n"));
    }
    // Clears the write filter that some tests install, so later tests can write option files
    // again. Settle runs before the session member is destroyed, which follows TearDown.
    void TearDown() override
    {
        SetOptionsWriteFilter({});
        kittest::Settle();
    }

    // Reads every row's check cell from the "Protocol Name" column and its string cell from
    // "Description". If any row lacks either cell, the whole result is empty, so a comparison with
    // the four expected rows fails instead of passing on a partial list.
    static std::vector<RowState> Rows(CAssociationOptionsDialog& dialog)
    {
        std::vector<RowState> rows;
        CExtGridWnd2& grid = *dialog.m_Grid;
        for (int row = 0; row < grid.RowCountGet(); ++row) {
            auto* check = GetCheckBoxCell(grid, grid.FindColumnByHeaderText(L"Protocol Name"), row);
            auto* text = GetStringCellByColumnName(row, grid, L"Description");
            if (!check || !text)
                return {};
            rows.push_back({check->GetText().ToUtf8(), check->GetCheck() != 0, text->GetText().ToUtf8()});
        }
        return rows;
    }

    // Ticks or clears a row's box as a click on it does (through the view's model).
    static void SetChecked(CAssociationOptionsDialog& dialog, int row, bool checked)
    {
        // Goes through the model with Qt::CheckStateRole, the role a checkbox click uses. The
        // ASSERT fails if the model refuses the data.
        QAbstractItemModel* model = dialog.m_Grid->model();
        const QModelIndex index = model->index(row, dialog.m_Grid->FindColumnByHeaderText(L"Protocol Name"));
        ASSERT_TRUE(model->setData(index, checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
    }

    // The desktop file the session reports as the default for x-scheme-handler/sftp; after SetUp
    // this is "other-sftp.desktop".
    static std::string SftpHandler() { return urltest::CDesktopSession::XdgMimeDefault("x-scheme-handler/sftp"); }

    urltest::CDesktopSession m_Session;
};

TEST_F(AssociationOptions, WithoutAFileAskIsSelectedAndTheRowsShowTheSchemesTheClientHandles)
{
    // Registers the client for FTPSi and checks that no handler file exists, so the rows must come
    // from the live handlers and "Ask" from the missing file.
    ASSERT_TRUE(SetAsDefaultHandler(L"FTPSi", TString()));
    ASSERT_FALSE(std::filesystem::exists(GetDefaultHandlerFile().ToUtf8()));

    CAssociationOptionsDialog dialog(nullptr);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Protocol Handling\u2026");
    // With no stored file the choice is "Ask", and there are three choices.
    EXPECT_EQ(dialog.m_ChangedAction->currentText(), QStringLiteral("Ask"));
    EXPECT_EQ(dialog.m_ChangedAction->count(), 3);
    // The rows come in a fixed order. Only FTPSi is ticked, because it is the one scheme the
    // client handles; SFTP stays unticked even though another program holds it.
    EXPECT_EQ(Rows(dialog), (std::vector<RowState>{
                                {"FTP", false, "File Transfer Protocol"},
                                {"SFTP", false, "Secure File Transfer Protocol"},
                                {"FTPSx", false, "FTP over TLS, with explicit authentication"},
                                {"FTPSi", true, "FTP over TLS, with implicit authentication"},
                            }));
    // Cancel changes nothing.
    dialog.OnCancel();
    // After Cancel there is still no file, and FTPSi stays with the client.
    EXPECT_FALSE(std::filesystem::exists(GetDefaultHandlerFile().ToUtf8()));
    EXPECT_TRUE(IsDefaultHandlerFor(L"FTPSi"));
}

TEST_F(AssociationOptions, CheckingTakesTheSchemeUncheckingGivesItBackAndTheChoiceIsStoredAsTheStartUpCheckReadsIt)
{
    {
        CAssociationOptionsDialog dialog(nullptr);
        dialog.show();
        // Row 1 is SFTP, by the order checked in the test above; ticking it takes sftp from
        // other-sftp.desktop.
        SetChecked(dialog, 1, true);
        dialog.m_ChangedAction->setCurrentIndex(dialog.m_ChangedAction->findText(QStringLiteral("Revert")));
        dialog.OnOK();
        EXPECT_EQ(dialog.result(), IDOK);
    }
    // OK has made the client's desktop file the sftp handler.
    EXPECT_EQ(SftpHandler(), "corvane-client.desktop");
    // A freshly constructed options object reads the stored file. Only the ticked scheme is listed
    // in ProtocolsToHandle.
    CDefaultHandlerOptions stored;
    EXPECT_EQ(stored.DefaultHandler, 1);   // "Revert": take the schemes back
    EXPECT_EQ(stored.ProtocolsToHandle, std::vector<TString>{L"SFTP"});

    {
        CAssociationOptionsDialog dialog(nullptr);
        dialog.show();
        // The second dialog reads both the "Revert" choice and the ticked SFTP row back from the
        // stored file.
        EXPECT_EQ(dialog.m_ChangedAction->currentText(), QStringLiteral("Revert"));
        ASSERT_EQ(Rows(dialog).size(), 4u);
        EXPECT_TRUE(Rows(dialog)[1].Checked);
        // Unticking gives sftp back to the program that held it before, as the handler check after
        // OK shows.
        SetChecked(dialog, 1, false);
        dialog.m_ChangedAction->setCurrentIndex(dialog.m_ChangedAction->findText(QStringLiteral("Ignore")));
        dialog.OnOK();
    }
    EXPECT_EQ(SftpHandler(), "other-sftp.desktop");
    EXPECT_EQ(CDefaultHandlerOptions().DefaultHandler, 0);   // "Ignore": leave them
    EXPECT_TRUE(CDefaultHandlerOptions().ProtocolsToHandle.empty());

    // The third dialog shows "Ignore" and no ticked row, because the client now handles nothing.
    CAssociationOptionsDialog dialog(nullptr);
    dialog.show();
    EXPECT_EQ(dialog.m_ChangedAction->currentText(), QStringLiteral("Ignore"));
    for (const RowState& row : Rows(dialog))
        EXPECT_FALSE(row.Checked) << row.Scheme;
}

TEST_F(AssociationOptions, ChoicesAndStoredValuesMapBothWays)
{
    // -1 maps to index 0 ("Ask"), 1 to 1 ("Revert") and 0 to 2 ("Ignore"). The out-of-range values
    // 2 and -7 both fall to index 1. That is why the reverse mapping is checked only for -1 to 1:
    // index 1 maps back to 1, not to 2 or -7.
    const struct {
        int Stored;
        int Index;
    } cases[] = {{-1, 0}, {1, 1}, {0, 2}, {2, 1}, {-7, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        EXPECT_EQ(CAssociationOptionsDialog::ChoiceOfStoredValue(c.Stored), c.Index);
        if (c.Stored >= -1 && c.Stored <= 1) {
            EXPECT_EQ(CAssociationOptionsDialog::StoredValueOfChoice(c.Index), c.Stored);
        }
    }
}

TEST_F(AssociationOptions, AFileThatCannotBeWrittenIsReportedAndTheDialogStaysOpen)
{
    CAssociationOptionsDialog dialog(nullptr);
    dialog.show();
    // The filter refuses every write. Choosing index 2 ("Ignore") gives OK something to store.
    SetOptionsWriteFilter([](const TString&) { return false; });
    dialog.m_ChangedAction->setCurrentIndex(2);
    dialog.OnOK();
    EXPECT_TRUE(dialog.isVisible());
    bool reported = false;
    // The balloon is found by scanning the visible top-level windows of tooltip type for a label
    // that holds the message.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && (top->windowFlags() & Qt::WindowType_Mask) == Qt::ToolTip)
            for (QLabel* label : top->findChildren<QLabel*>())
                reported = reported || label->text().contains(QStringLiteral("Could not save settings"));
    EXPECT_TRUE(reported);
    EXPECT_FALSE(std::filesystem::exists(GetDefaultHandlerFile().ToUtf8()));
}

TEST_F(AssociationOptions, GeneralPageButtonRunsTheDialogModally)
{
    auto page = std::make_shared<CGeneralOptionsDialog>();
    page->show();
    // The button is looked up by its id; qobject_cast gives null if the item is not a push button,
    // and the ASSERT catches that.
    auto* button = qobject_cast<QPushButton*>(page->GetDlgItem(CGeneralOptionsDialog::IdProtocolAssociations));
    ASSERT_NE(button, nullptr);

    bool sawModal = false;
    std::vector<RowState> rows;
    // button->click() runs the dialog modally and blocks in its loop, so the checks must run from
    // a timer that fires inside that loop. After 50 ms it reads the rows, ticks FTP (row 0) and
    // presses OK, which ends the loop.
    QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<CAssociationOptionsDialog*>(QApplication::activeModalWidget());
        sawModal = dialog != nullptr;
        if (!dialog)
            return;
        rows = Rows(*dialog);
        SetChecked(*dialog, 0, true);
        dialog->OnOK();
    });
    // A dialog that is still open after this ends the wait instead of hanging the test.
    QTimer::singleShot(5000, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    // This returns only once the modal dialog has closed, either by OK from the first timer or by
    // the 5-second fallback.
    button->click();
    EXPECT_TRUE(sawModal);
    EXPECT_EQ(rows.size(), 4u);
    // Ticking FTP both took the scheme and stored it as the only protocol to handle.
    EXPECT_TRUE(IsDefaultHandlerFor(L"FTP"));
    EXPECT_EQ(CDefaultHandlerOptions().ProtocolsToHandle, std::vector<TString>{L"FTP"});
}

} // namespace
