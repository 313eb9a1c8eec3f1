// What the transfers window's tests share besides the UI kit tests' application and waits
// (tests/uikit/kit_test_app.h): directory entries as the collision scan hands them over, the wait
// for what a job's row shows, and the saved list written to and read from a layout file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "base/tstring.h"
#include "platform/win_types.h"
#include "queue/transfer_list.h"
#include "tests/queue/job_test_support.h"
#include "tests/uikit/kit_test_app.h"
#include "transfers/file_transfer_dialog.h"

namespace transferstest {

// An entry with its full path as name.
inline WIN32_FIND_DATAW Entry(const std::string& path, std::uint64_t size, bool folder = false)
{
    WIN32_FIND_DATAW entry;
    entry.cFileName = plib::TString::FromUtf8(path).ToStdWString();
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, size);
    return entry;
}

// A text as the saved list's file holds it (UTF-16LE bytes).
inline std::string Utf16Bytes(const std::u16string& text)
{
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// The text of the job's cell in `column` (a row below a folder's row included), or "(no row)".
inline plib::TString CellText(const CFileTransferDialog& dialog, const CFileTransfer& job, int column)
{
    CGridRow* row = dialog.GetTransferRow(job);
    CExtGridCell* cell = row ? row->GetCell(column) : nullptr;
    return cell ? cell->GetText() : plib::TString(L"(no row)");
}

// Refreshes the window until the job's cell in `column` reads `text`. A refresh shows a job's end
// only once the job's report of it has arrived, which may come after the job already reads as ended:
// a test that reads a cell waits for the cell.
inline ::testing::AssertionResult WaitForCellText(CFileTransferDialog& dialog, const std::shared_ptr<CFileTransfer>& job,
                                                  int column, const plib::TString& text,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    if (kittest::WaitUntil([&] {
            dialog.RefreshTransfers();
            return CellText(dialog, *job, column) == text;
        }, timeout))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the cell reads \"" << CellText(dialog, *job, column).ToUtf8() << "\", not \""
                                         << text.ToUtf8() << "\"; the job: " << jobtest::DescribeStatus(job->GetStatus());
}

// Writes the window's section into a new layout file (what stood at the path goes first) as the main
// window does: byte-order mark, a root, "Transfers" with the window's columns and the records its
// list's save writes.
inline void SaveLayout(CFileTransferDialog& window, const std::filesystem::path& path)
{
    std::filesystem::remove(path);
    CFileTransferDialog::SSavedList list = window.TakeSavedList(false);
    CTransferListSave save(plib::TString::FromUtf8(path.string()), std::move(list.jobs), std::move(list.removed));
    ASSERT_TRUE(save.MayWrite());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    {
        auto shared = plib::CreateSharedFile(file);
        plib::CFastXmlArchive::WriteByteOrderMark(file);
        plib::CFastXmlArchive archive(shared, true);
        archive.BeginElement(L"Layout");
        archive.BeginElement(L"Transfers");
        window.Serialize(archive);
        save.WriteRecords(archive);
        archive.EndElement(L"Transfers");
        archive.EndElement(L"Layout");
    }
    save.MarkWritten();
}

// Hands the layout file's "Transfers" section to `read`; the file is closed on return.
inline void ReadTransfersSection(const std::filesystem::path& path, const std::function<void(plib::CFastXmlArchive&)>& read)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    auto shared = plib::CreateSharedFile(file);
    plib::CFastXmlArchive::SkipByteOrderMark(file);
    plib::CFastXmlArchive archive(shared, false);
    ASSERT_TRUE(archive.FindElement(L"Layout"));
    ASSERT_TRUE(archive.FindElement(L"Transfers"));
    read(archive);
    plib::CloseSharedFile(shared);
}

// Reads the layout as the main window does and starts the window's loader; the file is closed
// before the loader runs.
inline void LoadLayout(CFileTransferDialog& window, const std::filesystem::path& path)
{
    ReadTransfersSection(path, [&](plib::CFastXmlArchive& archive) {
        window.Serialize(archive);
        archive.SkipElement();
    });
    window.StartLoader();
}

}  // namespace transferstest
