// The process-wide way to the log window. The log window sets it when it is created and clears it
// when it goes; before that and afterwards it is empty, and a file pane or a transfer job then
// simply skips registering its client. Callers below the UI (the transfer jobs) reach the window
// only through ILogWindow, without Qt.
//
// Thread-safe: any thread may read the link while the GUI thread sets or clears it.
#pragma once

#include "base/tstring.h"
#include "transfer/ftp_client_interface.h"

#include <memory>

// The top-level nodes of the log window's tree.
enum class ELogWindowNode { Browsers, Downloads, Uploads };

class ILogWindow {
public:
    virtual ~ILogWindow() = default;

    // Watches `client` as the item `itemText` in the group `groupText` under `node` (the group node
    // is found or made). Any thread: off the GUI thread the call is posted and returns at once.
    virtual void PostWatchClient(ELogWindowNode node, const plib::TString& groupText, const plib::TString& itemText,
                                 std::weak_ptr<Ftp::IClient> client) = 0;
    // Hands the writer of the connection watched for `client` to that client's current logger as
    // well (after the connection was detached into a fresh inner client). Any thread.
    virtual void PostRewatchClient(std::weak_ptr<Ftp::IClient> client) = 0;
};

// Sets the link (an empty pointer clears it). The window keeps itself alive; the link holds it
// weakly.
void SetLogWindow(std::weak_ptr<ILogWindow> window);
// The log window while it exists; empty otherwise.
std::shared_ptr<ILogWindow> GetLogWindow();
