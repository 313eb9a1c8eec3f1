// The test answer provider (base/test_answers.h).
#include "base/test_answers.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace plib {

namespace {

// Searches the fragment as a substring of the title, the main instruction, then each further text,
// and stops at the first hit.
bool QuestionContains(const CTestQuestion& question, const TString& fragment)
{
    if (question.Title.Find(fragment) >= 0 || question.MainInstruction.Find(fragment) >= 0)
        return true;
    for (const TString& text : question.Texts)
        if (text.Find(fragment) >= 0)
            return true;
    return false;
}

#ifdef CORVANE_TEST_HOOKS

// Function-local statics are built on first use, so the hooks work even when asked during static
// initialization of other files.
std::mutex& FunctionLock()
{
    static std::mutex lock;
    return lock;
}

TestAnswerFunction& InstalledFunction()
{
    static TestAnswerFunction function;
    return function;
}

std::atomic<bool>& HooksEnabled()
{
    static std::atomic<bool> enabled{false};
    return enabled;
}

bool MarkerBesideProgram()
{
    const TString program = GetModulePath();
    return !program.IsEmpty() && PathExists(CombinePath(GetParentPath(program), TString(kTestHooksMarker)));
}

// Gives an empty path unless the hooks act here; callers treat an empty path as "no answer file".
TString GetAnswerFilePath()
{
    if (!AreTestHooksActive())
        return TString();
    const char* path = std::getenv("CORVANE_TEST_ANSWERS");
    return path ? TString(path) : TString();
}

void LogQuestion(const CTestQuestion& question, const std::optional<TString>& answer)
{
    TString line = L"Test answer: " + question.Kind + L" \"" + question.Title + L"\" \"" +
                   question.MainInstruction + L"\" -> ";
    if (!answer)
        line += L"unanswered";
    else if (question.AnswerHoldsSecret)
        line += L"(answered; holds a secret)";
    else
        line += *answer;
    // Answered questions log at LogLogic, unanswered ones at LogWarning.
    GetApplicationLogger()->Write(answer ? LogLogic : LogWarning, line);
}

#endif

} // namespace

// Example: "overwrite|a.txt=1043,all" puts the bar at 9 and the "=" at 15, so kind "overwrite",
// fragment Substr(10, 5) = "a.txt" and answer Substr(16) = "1043,all".
std::optional<TString> MatchTestAnswerRules(const TString& rules, const CTestQuestion& question)
{
    for (TString line : rules.Split(L"\n")) {
        if (!line.IsEmpty() && line[line.Length() - 1] == L'\r')
            line.Erase(line.Length() - 1);
        if (line.IsEmpty() || line[0] == L'#')
            continue;
        const int bar = line.Find(L"|");
        // The "=" is sought only after the bar, so a line without a bar is also skipped as
        // malformed.
        const int equals = bar < 0 ? -1 : line.Find(L"=", bar + 1);
        if (equals < 0) {
            GetApplicationLogger()->Write(LogWarning, L"Test answers: rule without \"kind|fragment=answer\" skipped: " + line);
            continue;
        }
        if (line.Substr(0, bar) != question.Kind)
            continue;
        if (QuestionContains(question, line.Substr(bar + 1, equals - bar - 1)))
            return line.Substr(equals + 1);
    }
    return std::nullopt;
}

#ifdef CORVANE_TEST_HOOKS

bool AreTestHooksActive()
{
    // The marker is checked once, at the first call, but EnableTestHooks still takes effect on
    // every later call.
    static const bool marked = MarkerBesideProgram();
    return marked || HooksEnabled().load();
}

void EnableTestHooks()
{
    HooksEnabled().store(true);
}

bool IsTestAnswerProviderActive()
{
    {
        std::lock_guard guard(FunctionLock());
        if (InstalledFunction())
            return true;
    }
    return !GetAnswerFilePath().IsEmpty();
}

TestAnswerFunction SetTestAnswerFunction(TestAnswerFunction function)
{
    std::lock_guard guard(FunctionLock());
    // Swapping hands the previous function back through the by-value parameter.
    std::swap(InstalledFunction(), function);
    return function;
}

CTestAnswer AskTestAnswerProvider(const CTestQuestion& question)
{
    TestAnswerFunction function;
    {
        std::lock_guard guard(FunctionLock());
        // The function is copied under the lock and called outside it, so it may itself call
        // SetTestAnswerFunction without deadlocking on the non-recursive mutex.
        function = InstalledFunction();
    }
    const TString path = GetAnswerFilePath();
    if (!function && path.IsEmpty())
        return {};

    std::optional<TString> answer;
    if (function)
        answer = function(question);
    // The file is read again for each question and only when the function gave std::nullopt; an
    // unreadable file matches no rule.
    if (!answer && !path.IsEmpty())
        answer = MatchTestAnswerRules(TString(ReadFileBytes(path)), question);
    LogQuestion(question, answer);
    if (!answer)
        return {TestAnswerState::Unanswered, TString()};
    return {TestAnswerState::Answered, *answer};
}

#else

// Without the hooks compiled in, every entry point reports the provider as inactive.
bool AreTestHooksActive()
{
    return false;
}

void EnableTestHooks()
{
}

bool IsTestAnswerProviderActive()
{
    return false;
}

TestAnswerFunction SetTestAnswerFunction(TestAnswerFunction)
{
    return {};
}

CTestAnswer AskTestAnswerProvider(const CTestQuestion&)
{
    return {};
}

#endif

} // namespace plib
