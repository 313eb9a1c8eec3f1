// The start-up check of the URL-scheme handlers: the main window calls CheckDefaultHandler once
// while it is created, after the skin has been applied.
//
// GUI thread only (the question is a task dialog). Reads the default-handler options afresh on
// every call.
#pragma once

#include "base/tstring.h"

#include <vector>

// The schemes of the options' ProtocolsToHandle, in their order, that the client does not handle.
std::vector<plib::TString> GetUnhandledSchemes();

// Looks after the schemes the options name: nothing when DefaultHandler is 0 or every scheme is
// handled; asks whether to take the unhandled ones over when it is -1 (a ticked "Don't show this
// message again." stores 1 for Yes and 0 for No); then, for Yes or any other stored value, takes
// them over (SetAsDefaultHandler, results ignored: a scheme that stays unhandled is asked about
// again at the next start).
void CheckDefaultHandler();
