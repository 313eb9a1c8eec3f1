// The test answer provider: answers the program's questions to the user without showing them, so
// that tests can drive code that asks (task dialogs, file and folder dialogs, and every dialog that
// documents a kind of its own) and programs started by tests never wait for a user.
//
// Compiled in only with the build option CORVANE_TEST_HOOKS (on whenever the tests are built). In a
// build without it the provider is never active: AskTestAnswerProvider answers NotActive and
// SetTestAnswerFunction keeps nothing. This part links no UI kit, so programs without one use it too.
//
// Where the test hooks act. Even a build with the hooks compiled in (tools/run.sh builds the tests,
// so its programs have them) acts on no test variable unless the program is a test copy: a copy of
// the program beside which a test put the marker file kTestHooksMarker (the folder of
// /proc/self/exe), or a test program that switched the hooks on for itself (EnableTestHooks).
// Elsewhere the answer file is not read, and the programs' own hooks (the client's test download and
// drag, the updater's test log) do nothing. Whoever can write beside a program can replace the
// program itself, so the marker opens nothing to anybody else.
//
// Sources, asked in this order for every question:
//   1. the in-process function a test set with SetTestAnswerFunction (an empty answer means "no
//      answer from me" only when it returns std::nullopt; an empty text is a valid answer);
//   2. in a test copy of a program only (see below), the answer file named by the environment
//      variable CORVANE_TEST_ANSWERS, read anew for every question (so a test may rewrite it between
//      questions). UTF-8, one rule per line:
//          kind|text fragment=answer
//      kind       the question's kind, compared exactly: "task", "file", "folder", or the kind a
//                 dialog class documents beside itself ("overwrite", "auth", ...);
//      fragment   sought as a case-sensitive substring in the question's title, main instruction
//                 and other texts (CTestQuestion); an empty fragment matches every question of
//                 the kind. The fragment ends at the first "=", so it cannot hold one;
//      answer     everything after that "=" (it may hold "=" and be empty). Kinds with several
//                 fields separate them with "," ("overwrite|a.txt=1043,all").
//      Empty lines and lines starting with "#" are skipped, a line without "|" or "=" is skipped
//      with a warning in the log, and a "\r" before the line end is ignored. The first matching
//      rule answers.
//
// The provider is active while a function is set or the variable is set and not empty (a file that
// cannot be read then answers nothing). What the asking code does with the outcome:
//   Answered     takes the answer as the user's and shows nothing;
//   Unanswered   answers with its cancellation (what Esc would give) and shows nothing - except a
//                task dialog with a timer callback, which runs normally (it ends by itself);
//   NotActive    shows its dialog as usual.
//
// Every question asked while the provider is active goes to the application log, with its kind,
// title, main instruction and answer: level 3 "Test answer: task "title" "instruction" -> 6", or
// level 2 "... -> unanswered". An answer that holds a secret (a password) is not written out.
//
// Thread safety: any thread may ask; SetTestAnswerFunction may be called from any thread, and the
// function it sets is called on the asking thread, never under a lock of the provider.
#pragma once

#include "base/tstring.h"

#include <functional>
#include <optional>
#include <vector>

namespace plib {

// True in builds that carry the test hooks.
#ifdef CORVANE_TEST_HOOKS
inline constexpr bool kTestHooksCompiled = true;
#else
inline constexpr bool kTestHooksCompiled = false;
#endif

// The marker file that makes a copy of a program a test copy (see above).
inline constexpr const char* kTestHooksMarker = "corvane-test-hooks";

// True when the test hooks act in this process: compiled in, and the marker beside the program (looked
// for once, at the first call) or EnableTestHooks called. Any thread.
bool AreTestHooksActive();
// Switches the test hooks on for the rest of the process: for test programs that drive the hooks
// themselves. Does nothing in a build without them. Any thread.
void EnableTestHooks();

// One question, as the provider matches and logs it.
struct CTestQuestion {
    TString Kind;                  // "task", "file", "folder", "overwrite", ...
    TString Title;                 // the window title
    TString MainInstruction;       // the headline, if the question has one
    std::vector<TString> Texts;    // further texts the fragment is sought in (content, filter...)
    bool AnswerHoldsSecret = false;  // the log shows that it was answered, not the answer
};

enum class TestAnswerState { NotActive, Answered, Unanswered };

struct CTestAnswer {
    TestAnswerState State = TestAnswerState::NotActive;
    TString Text;                  // the answer when State is Answered, else empty
};

// The in-process answer function: the answer, or std::nullopt to let the file answer.
using TestAnswerFunction = std::function<std::optional<TString>(const CTestQuestion& question)>;

// Asks the provider (see above); logs the question when the provider is active. Never blocks on
// anything but reading the answer file; never throws except the allocator.
CTestAnswer AskTestAnswerProvider(const CTestQuestion& question);

// True while the provider would answer (a function set, or CORVANE_TEST_ANSWERS set in a test copy).
bool IsTestAnswerProviderActive();

// Sets the in-process function (an empty one removes it); returns the previous one.
TestAnswerFunction SetTestAnswerFunction(TestAnswerFunction function);

// The answer text of a rule set: the first rule of `rules` (the answer file's format) whose kind
// is the question's and whose fragment occurs in one of its texts; std::nullopt when none does.
std::optional<TString> MatchTestAnswerRules(const TString& rules, const CTestQuestion& question);

} // namespace plib
