#include "app/ui_layout.h"

#include "app/kit/grid_window.h"
#include "app/main_frame.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/xml_document.h"
#include "panes/file_browser_dialog.h"
#include "panes/transfers/file_transfer_dialog.h"
#include "transfer/registered_server.h"

#include <cstdio>
#include <cstdlib>

plib::TString GetUiLayoutPath()
{
    return plib::GetDataFolder() + kUiLayoutFileName;
}

void SerializeFileBrowserLayout(plib::CFastXmlArchive& archive, CFileBrowserDialog& pane)
{
    archive.Serialize(L"ControlID", pane.m_ControlId);
    if (archive.IsWriting()) {
        archive.Write(pane.m_CurrentPath, L"CurrentPath");
    } else if (pane.m_CurrentPath.IsEmpty() || pane.m_Server.DefaultRemotePath.IsEmpty()) {
        // A pane made without a start folder shows the top level until told otherwise.
        archive.Read(L"CurrentPath", pane.m_CurrentPath);
    }
    archive.SerializeObject(L"Server", pane.m_Server,
                            [](plib::CFastXmlArchive& a, CRegisteredFtpServer& server) { SerializeServerRecord(a, server); });
    if (pane.UI.FileList) {
        archive.SerializeObject(L"Grid", *pane.UI.FileList,
                                [](plib::CFastXmlArchive& a, CExtGridWnd2& grid) { grid.Serialize(a); });
    }
    if (archive.IsReading())
        pane.ChangeDirectory(true, plib::TString(), pane.m_CurrentPath);
}

void SerializeUiLayout(plib::CFastXmlArchive& archive, const plib::TString& rootName, CMainFrame& frame)
{
    archive.SerializeObject(rootName, frame, [](plib::CFastXmlArchive& a, CMainFrame& main) {
        if (main.UI.View && main.UI.View->m_Browser)
            a.SerializeObject(L"LocalBrowser", *main.UI.View->m_Browser, SerializeFileBrowserLayout);
        if (main.UI.Transfers)
            a.SerializeObject(L"Transfers", *main.UI.Transfers,
                              [](plib::CFastXmlArchive& b, CFileTransferDialog& transfers) { transfers.Serialize(b); });
    });
}

bool LoadUiLayout(const plib::TString& path, CMainFrame& frame)
{
    FILE* file = std::fopen(path.ToUtf8().c_str(), "rb");
    if (!file)
        return false;
    const plib::SharedFile shared = plib::CreateSharedFile(file);
    plib::CFastXmlArchive::SkipByteOrderMark(file);
    plib::CSerializer<plib::CFastXmlArchive> archive(shared, false);
    SerializeUiLayout(archive, L"*", frame);
    return true;
}

bool SaveUiLayout(CMainFrame& frame, const plib::TString& path, const plib::TString& rootName,
                  const UiLayoutWriter& writer)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* memory = ::open_memstream(&buffer, &size);
    if (!memory) {
        GetApplicationLogger()->Write(4, L"The UI layout could not be saved: " + plib::GetErrorText());
        return false;
    }
    bool written = false;
    std::string bytes;
    {
        const plib::SharedFile shared = plib::CreateSharedFile(memory);
        written = plib::CFastXmlArchive::WriteByteOrderMark(memory);
        plib::CSerializer<plib::CFastXmlArchive> archive(shared, true);
        SerializeUiLayout(archive, rootName, frame);
        written = written && std::fflush(memory) == 0 && !std::ferror(memory);
        if (written)
            bytes.assign(buffer, size);
    }
    // The shared file closed the stream; the buffer is ours.
    std::free(buffer);
    if (written) {
        written = writer ? writer(path, bytes)
                         : plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600);
    }
    if (!written)
        GetApplicationLogger()->Write(4, L"The UI layout could not be saved to " + path + L"; the old file stays: " +
                                             plib::GetErrorText());
    return written;
}
