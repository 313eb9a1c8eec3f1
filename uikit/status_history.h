// The status history of a pane or of the transfers window: a drop-down list of time-stamped lines,
// the newest last and shown. One appender for both, so that their lines read alike.
//
// Threads: StampStatusLine on any thread (it only formats); AppendStatusLine on the GUI thread,
// like the list it changes.
#pragma once

#include "base/tstring.h"

class QComboBox;

// `text` behind the local time of the call in the locale's time form and ": " ("14:03:59: text").
// A caller that reports from a worker stamps the line there, so that the time is the report's.
plib::TString StampStatusLine(const plib::TString& text);

// Appends `line` (already stamped) to `history` and shows it; with `maxLines` above 0 the oldest
// lines go until at most that many stay. The list is repainted once.
void AppendStatusLine(QComboBox* history, const plib::TString& line, int maxLines = 0);
