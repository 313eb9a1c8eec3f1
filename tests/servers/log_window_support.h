// What the log window tests share: the offscreen application with Qt invoker windows, a data folder
// of the test's own (../connlogs/log_test_folder.h), a client that only logs, and readers of the view.
#pragma once

#include "../uikit/kit_test_app.h"
#include "../connlogs/log_test_folder.h"
#include "logging_client.h"

#include "uikit/qt_string.h"
#include "base/file_utils.h"
#include "platform/qt/gui_dispatcher.h"
#include "servers/log_dialog.h"
#include "transfer/ftp_client_interface.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace logtest {

inline void EnsureGui()
{
    kittest::EnsureApplication();
    InstallQtInvokerWindows();
}

inline std::string ViewText(const CLogDialog& window)
{
    return FromQString(window.GetTextView()->toPlainText()).ToUtf8();
}

inline std::string ItemText(CLogDialog::Item item)
{
    return CTreeCtrl2::GetItemText(item).ToUtf8();
}

inline std::string FileText(const plib::TString& path)
{
    const std::vector<char> bytes = plib::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// How the view shows the paragraph that contains `text`: its colour and whether it is bold.
struct SShownFormat {
    bool found = false;
    QColor colour;
    bool bold = false;
};

inline SShownFormat FormatOf(const CLogDialog& window, const std::string& text)
{
    QTextDocument* document = window.GetTextView()->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (!block.text().contains(QString::fromStdString(text)))
            continue;
        QTextCursor cursor(block);
        cursor.movePosition(QTextCursor::NextCharacter);
        const QTextCharFormat format = cursor.charFormat();
        return {true, format.foreground().color(), format.fontWeight() >= QFont::Bold};
    }
    return {};
}

inline std::vector<std::string> ChildTexts(CLogDialog::Item item)
{
    std::vector<std::string> texts;
    for (CLogDialog::Item child : CTreeCtrl2::GetChildItems(item))
        texts.push_back(ItemText(child));
    return texts;
}

} // namespace logtest
