// The main window's test fixture: a home and data folder of the test program's own, the steps of
// creation that reach outside the process replaced, and a new window per test.
#pragma once

#include "app/main_frame.h"
#include "language/client_resources.h"
#include "app/skins.h"
#include "base/data_folder.h"
#include "base/registry.h"
#include "base/xml_document.h"
#include "panes/file_browser_dialog.h"
#include "platform/qt/gui_dispatcher.h"

#include "../uikit/kit_test_app.h"
#include "support/log_capture.h"
#include "support/stand_in.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Every test of this program works in this home, with the client's data folder in it (the
// registry store and the option files).
struct CClientHome {
    CClientHome() { plib::GetDataFolderProgramName() = L"CorvaneClient"; }
    testsupport::CIsolatedHome Home;
} g_Home;

struct CHookCalls {
    int DefaultHandlerChecks = 0;
    std::vector<bool> UpdaterLaunches;
    std::vector<plib::TString> Restarts;
    bool DeleteSucceeds = true;
    int Deletes = 0;
};

class MainFrame : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kittest::EnsureApplication()->setQuitOnLastWindowClosed(false);
        InstallQtInvokerWindows();
        RegisterClientResources();
    }

    void SetUp() override
    {
        plib::Registry::DeleteKeyRecursively(CMainFrame::kBarStateKey);
        CMainFrame::Hooks() = {
            [this] { ++m_Calls.DefaultHandlerChecks; },
            [this](bool silent) { m_Calls.UpdaterLaunches.push_back(silent); },
            [this](const plib::TString& path) { m_Calls.Restarts.push_back(path); },
            [this] {
                ++m_Calls.Deletes;
                return m_Calls.DeleteSucceeds && DeleteSavedBarState();
            },
            [this](const plib::TString& path, const std::string& bytes) {
                ++m_LayoutWrites;
                return plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600, plib::EFileModeRule::Exact);
            },
        };
    }

    void TearDown() override
    {
        m_Frame.reset();
        kittest::Settle();
    }

    // A new main window, built with the application log captured (not written to its file).
    CMainFrame& MakeFrame()
    {
        m_Frame.reset();
        kittest::Settle();
        m_Frame = std::make_unique<CMainFrame>();
        testsupport::CLogCapture log;
        EXPECT_TRUE(m_Frame->LoadFrame());
        kittest::Settle();
        return *m_Frame;
    }

    CExtControlBar2* Bar(UINT id) const
    {
        for (const auto& bar : m_Frame->UI.Bars)
            if (bar->GetBarId() == id)
                return bar.get();
        return nullptr;
    }

    bool Tabbed(UINT first, UINT second) const
    {
        return m_Frame->tabifiedDockWidgets(Bar(first)).contains(Bar(second));
    }

    CFileBrowserDialog& LocalPane() const { return *m_Frame->UI.View->m_Browser; }

    CHookCalls m_Calls;
    int m_LayoutWrites = 0;
    std::unique_ptr<CMainFrame> m_Frame;
};

} // namespace
