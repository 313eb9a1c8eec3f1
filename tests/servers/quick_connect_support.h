// What the quick connect tests share: the application with its invoker windows, a temporary data
// folder that is the current folder (a test program's data folder is "."), a quick connect bar in
// a shown window, and the saved servers.
#pragma once

#include "uikit/qt_string.h"
#include "tests/uikit/kit_test_app.h"
#include "platform/qt/gui_dispatcher.h"
#include "servers/quick_connect_dialog.h"
#include "servers/server_properties_dialog.h"
#include "support/temp_dir.h"
#include "support/tstring_printer.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quickconnecttest {

inline CRegisteredFtpServer SavedServer(const wchar_t* name, const wchar_t* address, const plib::TString& type,
                                        const wchar_t* user = L"", const wchar_t* password = L"")
{
    CRegisteredFtpServer server;
    server.Name = name;
    server.Address = address;
    server.Type = type;
    server.UserName = user;
    server.Password = password;
    return server;
}

class CQuickConnectFixture : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kittest::EnsureApplication();
        InstallQtInvokerWindows();
    }

    void SetUp() override
    {
        m_OldFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_Folder.Path());
        m_Window = std::make_unique<QWidget>();
        m_Window->resize(420, 240);
        m_Dialog = new CQuickConnectDialog(m_Window.get());
        m_Dialog->resize(m_Dialog->sizeHint());
        m_Window->show();
        kittest::Settle();
    }

    void TearDown() override
    {
        m_Window.reset();
        kittest::Settle();
        std::filesystem::current_path(m_OldFolder);
    }

    static void SaveServers(const std::vector<CRegisteredFtpServer>& servers)
    {
        ASSERT_TRUE(SaveRegisteredServers(servers));
    }

    // Fills the four fields without running their change handlers.
    void Fill(const wchar_t* host, const wchar_t* port, const wchar_t* user, const wchar_t* password)
    {
        const QSignalBlocker hostBlocker(m_Dialog->UI.Host);
        const QSignalBlocker userBlocker(m_Dialog->UI.UserName);
        m_Dialog->UI.Host->setText(ToQString(host));
        m_Dialog->UI.Port->setText(ToQString(port));
        m_Dialog->UI.UserName->clear();
        m_Dialog->UI.UserName->setEditText(ToQString(user));
        m_Dialog->UI.Password->setText(ToQString(password));
    }

    std::vector<std::string> UserNameItems() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < m_Dialog->UI.UserName->count(); ++i)
            items.push_back(m_Dialog->UI.UserName->itemText(i).toStdString());
        return items;
    }

    static std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

    testsupport::CTempDir m_Folder{"corvane-quick-connect"};
    std::filesystem::path m_OldFolder;
    std::unique_ptr<QWidget> m_Window;
    CQuickConnectDialog* m_Dialog = nullptr;   // owned by m_Window
};

} // namespace quickconnecttest
