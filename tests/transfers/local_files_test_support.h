// What the tables of a download's local files share: a shown window, a row selected and given a
// command as the user does it, the wait for the part of a running download, the user's file moved
// over a name, and the working files a download left behind.
#pragma once

#include <gtest/gtest.h>

#include <QItemSelectionModel>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/working_entry.h"
#include "support/temp_dir.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"

namespace localfilestest {

using Job = std::shared_ptr<CFileTransfer>;
using namespace std::chrono_literals;

inline std::unique_ptr<CFileTransferDialog> NewWindow()
{
    auto window = std::make_unique<CFileTransferDialog>();
    window->resize(900, 400);
    window->show();
    return window;
}

inline void Select(CFileTransferDialog& window, const CFileTransfer& job)
{
    // A row read back from the saved list is shown by the window's next refresh.
    ASSERT_TRUE(kittest::WaitUntil([&] {
        window.RefreshTransfers();
        return window.GetTransferRow(job) != nullptr;
    }, 10s));
    CGridRow* row = window.GetTransferRow(job);
    window.GetGrid()->selectionModel()->select(window.GetGrid()->GetModel()->IndexOf(row, 0),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Runs `command` on the row of `job` in `window` (Cancel: the job is released and waited for).
inline void Command(CFileTransferDialog& window, Job& job, CFileTransferDialog::ECommand command)
{
    Select(window, *job);
    if (command == CFileTransferDialog::kCancel) {
        const std::weak_ptr<const void> settled = job->GetEndOfLife();
        job.reset();
        window.RunCommand(command);
        ASSERT_TRUE(window.WaitForRemover(10000));
        ASSERT_TRUE(kittest::WaitUntil([&] { return settled.expired(); }, 30s)) << "the job goes once its run has ended";
        return;
    }
    window.RunCommand(command);
    if (command == CFileTransferDialog::kPause) {
        ASSERT_TRUE(kittest::WaitUntil([&] { return job->IsRunEnded() && !job->IsRunning(); }, 30s));
    }
}

inline void WaitForPart(const Job& job)
{
    ASSERT_TRUE(kittest::WaitUntil([&] { return job->GetBytesTransferred() > 64 * 1024; }, 30s))
        << jobtest::DescribeStatus(job->GetStatus());
}

// The user's file with `content` put at `at` in one rename, as a file manager moves a file there.
inline void MoveOver(const std::string& content, const std::filesystem::path& at)
{
    ASSERT_TRUE(testsupport::WriteWholeFile(at.string() + ".users", content));
    std::filesystem::rename(at.string() + ".users", at);
}

// The working files in `folder` that are not among the user's files `kept`, named in one text.
inline std::string WorkingFilesLeft(const std::filesystem::path& folder,
                                    const std::vector<std::pair<std::filesystem::path, std::string>>& kept)
{
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = entry.path().string();
        const bool users = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == entry.path(); });
        if (file.find(plib::kWorkingEntryMarker) != std::string::npos && !users) left += file + " ";
    }
    return left;
}

}  // namespace localfilestest
