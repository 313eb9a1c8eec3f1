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
//             the same, but the target writes the folder's own URI, without a name;
//   "real"    no drag is made here: the entries are selected and the log says where a press of
//             the mouse starts a real one ("Test drag: press at X Y", the screen's coordinates),
//             for a test that drags them with the X server's pointer to a real file manager; the
//             log then says when each drag starts ("Test drag: started"), each answer of another
//             program's drop target ("Test drag: status 1" when it takes the drop, "0" when not)
//             and the end ("Test drag: ended" and the effect).
// Each step goes to the application log at level 3 ("Test drag: placeholder <path>", "Test drag:
// property <name read at the drop>", "Test drag: direct save answered <answer>"). Without the variable, or outside a test copy of the program
// (plib::AreTestHooksActive), nothing happens. GUI thread.
#pragma once

void InstallTestDrag();
