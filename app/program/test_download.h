// Test copies only: a folder download that a process test can start in the running client. Such a
// test cannot click, so the environment variable CORVANE_TEST_DOWNLOAD makes the running program do
// what a user does to download a folder and pause one of its files:
//
//   CORVANE_TEST_DOWNLOAD=<entry name>|<local folder>|<name of a file inside the entry>
//
// Once a connection pane has listed its folder and shows <entry name>, the pane downloads that
// entry into <local folder> (the pane's download starter with a target folder, as its commands use
// it). Once the transfers window holds the job of <entry name>/<file>, its folder's row is expanded,
// its own row selected and the window's Pause command run; a third field "cancel:<file>" runs the
// window's Cancel command instead, once the file's first bytes have arrived. Each step happens once and goes to the
// application log at level 3 ("Test download hook: ..."). Without the variable, or with one that
// does not have three fields, or outside a test copy of the program (plib::AreTestHooksActive), nothing
// happens. GUI thread.
#pragma once

void InstallTestDownload();
