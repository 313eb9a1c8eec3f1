// corvane-test: sanitize
// The test answer provider: the rule format, the order of its sources, when it is active, and the
// log line of every question.
#include "base/test_answers.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using plib::CTestQuestion;
using plib::TestAnswerState;
using plib::TString;

namespace {

// The optional fourth text is pushed onto Texts only when non-empty, so the default L"" adds no
// text.
CTestQuestion Question(const wchar_t* kind, const wchar_t* title, const wchar_t* instruction, const wchar_t* other = L"")
{
    CTestQuestion question;
    question.Kind = kind;
    question.Title = title;
    question.MainInstruction = instruction;
    if (*other)
        question.Texts.push_back(other);
    return question;
}

// Rules have the form kind|fragment=answer. The block mixes CRLF and LF line ends, a comment line,
// a blank line and a line with neither '|' nor '='. Two task rules both match "Close connection",
// so order matters.
const wchar_t* const kRules =
    L"# answers of the connection tests\r\n"
    L"task|Close connection=6\r\n"
    L"\n"
    L"this line is no rule\n"
    L"task|Delete=7,checked\n"
    L"file|*.txt=/tmp/a b.txt\n"
    L"folder|=\n"
    L"auth|127.0.0.1=1,user,pa=ss,remember\n"
    L"task|Close=1\n"
    L"overwrite|=2\n";

// One table row; a nullopt answer means no rule may answer.
struct SRuleCase {
    const char* name;
    CTestQuestion question;
    std::optional<std::wstring> answer;
};

TEST(TestAnswerRules, FirstRuleOfTheKindWhoseFragmentOccursAnswers)
{
    const SRuleCase cases[] = {
        {"fragment in the main instruction", Question(L"task", L"Corvane Client", L"Close connection to host?"), L"6"},
        {"fragment in the title", Question(L"task", L"Close connection", L""), L"6"},
        {"fragment in another text", Question(L"task", L"T", L"I", L"Delete 3 files?"), L"7,checked"},
        {"an earlier rule wins over a later one", Question(L"task", L"", L"Close connection now"), L"6"},
        {"a later rule answers what earlier ones miss", Question(L"task", L"", L"Close the window"), L"1"},
        {"fragments are case-sensitive", Question(L"task", L"", L"close connection"), std::nullopt},
        {"a rule of another kind never answers", Question(L"file", L"Close connection", L""), std::nullopt},
        {"the filter of a file dialog", Question(L"file", L"Save as", L"", L"Text (*.txt)|*.txt||"), L"/tmp/a b.txt"},
        {"an empty fragment matches every question; an empty answer stands", Question(L"folder", L"Pick", L""), L""},
        {"the answer keeps a later \"=\"", Question(L"auth", L"Log in", L"", L"127.0.0.1"), L"1,user,pa=ss,remember"},
        {"a kind named by a dialog", Question(L"overwrite", L"", L"", L"a.txt"), L"2"},
        {"no rule for the kind", Question(L"bookmark", L"", L""), std::nullopt},
    };
    // The ASSERT on has_value stops at the first mismatch, so *c.answer is read only when both
    // sides hold a value.
    for (const SRuleCase& c : cases) {
        const std::optional<TString> answer = plib::MatchTestAnswerRules(kRules, c.question);
        ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.name;
        if (answer) {
            EXPECT_EQ(answer->ToStdWString(), *c.answer) << c.name;
        }
    }
}

TEST(TestAnswerRules, MalformedLineIsSkippedWithAWarning)
{
    testsupport::CLogCapture log;
    // Neither line is a rule, as the first lacks '|' and the second '='. There is no answer, and
    // each line is logged as a warning that quotes it.
    EXPECT_FALSE(plib::MatchTestAnswerRules(L"task Close=1\ntask|Close\n", Question(L"task", L"Close", L"")));
    EXPECT_TRUE(log.Contains("task Close=1", plib::LogWarning));
    EXPECT_TRUE(log.Contains("task|Close", plib::LogWarning));
}

// Sets or removes CORVANE_TEST_ANSWERS for one test and removes any in-process function. This program
// reads the answer file itself, as a test copy of a program does.
class TestAnswerProvider : public ::testing::Test {
protected:
    // Skipped when the test hooks are not compiled in; otherwise they are enabled and both sources
    // are cleared, so each test starts with the provider inactive.
    void SetUp() override
    {
        if (!plib::kTestHooksCompiled)
            GTEST_SKIP() << "built without the test hooks";
        plib::EnableTestHooks();
        ::unsetenv("CORVANE_TEST_ANSWERS");
        plib::SetTestAnswerFunction({});
    }
    // Clears the variable and function again so this test's sources do not reach the next test.
    void TearDown() override
    {
        ::unsetenv("CORVANE_TEST_ANSWERS");
        plib::SetTestAnswerFunction({});
    }
    // The variable points at the written file's path, which WriteFile returns.
    void UseFile(const std::string& content)
    {
        ::setenv("CORVANE_TEST_ANSWERS", m_Dir.WriteFile("answers.txt", content).c_str(), 1);
    }

    testsupport::CTempDir m_Dir;
};

TEST_F(TestAnswerProvider, WithoutFunctionOrFileItIsNotActiveAndLogsNothing)
{
    testsupport::CLogCapture log;
    EXPECT_FALSE(plib::IsTestAnswerProviderActive());
    // NotActive is distinct from Unanswered: with no source, nothing is asked and nothing is
    // logged.
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"T", L"Close connection")).State, TestAnswerState::NotActive);
    EXPECT_FALSE(log.Contains("Test answer"));
}

TEST_F(TestAnswerProvider, FileAnswersAndEachQuestionIsLogged)
{
    UseFile("task|Close connection=6\n");
    testsupport::CLogCapture log;
    EXPECT_TRUE(plib::IsTestAnswerProviderActive());

    const plib::CTestAnswer answered = plib::AskTestAnswerProvider(Question(L"task", L"Corvane Client", L"Close connection?"));
    EXPECT_EQ(answered.State, TestAnswerState::Answered);
    EXPECT_EQ(answered.Text, TString(L"6"));
    // The log line quotes kind, title and main instruction and ends with the answer at LogLogic;
    // an unanswered question is logged at LogWarning.
    EXPECT_TRUE(log.Contains("Test answer: task \"Corvane Client\" \"Close connection?\" -> 6", plib::LogLogic)) << log.Dump();

    const plib::CTestAnswer unanswered = plib::AskTestAnswerProvider(Question(L"task", L"Corvane Client", L"Delete?"));
    EXPECT_EQ(unanswered.State, TestAnswerState::Unanswered);
    EXPECT_TRUE(log.Contains("Test answer: task \"Corvane Client\" \"Delete?\" -> unanswered", plib::LogWarning)) << log.Dump();
}

TEST_F(TestAnswerProvider, FileIsReadAgainForEveryQuestion)
{
    UseFile("task|Close=6\n");
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"", L"Close")).Text, TString(L"6"));
    // The same file is rewritten, and the changed answer shows it is read for each question rather
    // than kept.
    UseFile("task|Close=7\n");
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"", L"Close")).Text, TString(L"7"));
}

TEST_F(TestAnswerProvider, UnreadableFileLeavesEveryQuestionUnanswered)
{
    ::setenv("CORVANE_TEST_ANSWERS", (m_Dir.Path() / "missing.txt").c_str(), 1);
    // A set variable alone makes the provider active even though the file is missing, so a
    // question gets Unanswered, not NotActive.
    EXPECT_TRUE(plib::IsTestAnswerProviderActive());
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"", L"Close")).State, TestAnswerState::Unanswered);
}

TEST_F(TestAnswerProvider, FunctionIsAskedBeforeTheFileWhichAnswersWhatItLeaves)
{
    UseFile("task|=from file\n");
    // The function answers only "mine"; its nullopt hands every other question on to the file.
    // previous is empty because SetUp cleared the function.
    const auto previous = plib::SetTestAnswerFunction([](const CTestQuestion& question) -> std::optional<TString> {
        if (question.MainInstruction == L"mine")
            return TString(L"from function");
        return std::nullopt;
    });
    EXPECT_FALSE(previous);
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"", L"mine")).Text, TString(L"from function"));
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"", L"other")).Text, TString(L"from file"));

    // Removing the function hands the old one back; the file alone answers afterwards.
    EXPECT_TRUE(plib::SetTestAnswerFunction({}));
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"task", L"", L"mine")).Text, TString(L"from file"));
}

TEST_F(TestAnswerProvider, FunctionAloneMakesItActive)
{
    // A function that never answers still makes the provider active, and its questions end
    // Unanswered.
    plib::SetTestAnswerFunction([](const CTestQuestion&) { return std::optional<TString>(); });
    EXPECT_TRUE(plib::IsTestAnswerProviderActive());
    EXPECT_EQ(plib::AskTestAnswerProvider(Question(L"file", L"Open", L"")).State, TestAnswerState::Unanswered);
}

TEST_F(TestAnswerProvider, SecretAnswerIsNotWrittenToTheLog)
{
    UseFile("auth|127.0.0.1=1,user,s3cret,remember\n");
    testsupport::CLogCapture log;
    CTestQuestion question = Question(L"auth", L"Log in", L"", L"127.0.0.1");
    // With AnswerHoldsSecret set, the question part is still logged but the answer text is left
    // out.
    question.AnswerHoldsSecret = true;
    EXPECT_EQ(plib::AskTestAnswerProvider(question).Text, TString(L"1,user,s3cret,remember"));
    EXPECT_TRUE(log.Contains("Test answer: auth \"Log in\"")) << log.Dump();
    EXPECT_FALSE(log.Contains("s3cret")) << log.Dump();
}

} // namespace
