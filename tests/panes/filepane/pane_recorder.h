// What reached a pane while the recorder watched it: the commands, the drops handed over and the
// updates of its bookmarks menu, in their order. GUI thread, as the pane tells it.
#pragma once

#include "panes/file_browser_dialog.h"

#include <memory>
#include <utility>
#include <vector>

namespace panetest {

class CPaneRecorder : public CFileBrowserDialog::IObserver {
public:
    // A recorder that `pane` tells from now on (in place of any observer before).
    static std::shared_ptr<CPaneRecorder> Watch(CFileBrowserDialog& pane)
    {
        auto recorder = std::make_shared<CPaneRecorder>();
        pane.SetObserver(recorder);
        return recorder;
    }

    void OnCommandReceived(UINT id) override { Commands.push_back(id); }
    void OnDropReceived(const plib::TString& source, const plib::TString& destination) override
    {
        Drops.emplace_back(source, destination);
    }
    void OnBookmarksMenuUpdated() override { ++BookmarkMenuUpdates; }

    std::vector<UINT> Commands;
    std::vector<std::pair<plib::TString, plib::TString>> Drops;
    int BookmarkMenuUpdates = 0;
};

} // namespace panetest
