// Test copies only: a drag that a process test can start in the running client.
//
// With CORVANE_TEST_DRAG set (and not empty), the client drags every entry of its first connection
// pane once that pane has listed a folder with entries, once per process, through the drag runner
// in place of QDrag::exec:
//   "-"       the drag ends at once; the placeholder stays for the shell's copy hook to be asked
//             about (copyhook-harness);
//   a folder  the drag plays the file manager's side of XdndDirectSave on the pane's window: the
//             user lets go at once, and when the drop arrives (after the drag call has returned,
//             as XdndDrop reaches a file manager) it reads the placeholder's name from the
//             property, writes the file: URI of that name in the folder and asks for the answer;
//   "folder-uri:" and a folder
//             the same, but the target writes the folder's own URI, without a name.
// Each step goes to the application log at level 3 ("Test drag: placeholder <path>", "Test drag:
// property <name read at the drop>", "Test drag: direct save answered <answer>"). Without the variable, or outside a test copy of the program
// (plib::AreTestHooksActive), nothing happens. GUI thread.
#pragma once

void InstallTestDrag();
