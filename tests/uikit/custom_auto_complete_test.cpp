#include "uikit/custom_auto_complete.h"
#include "uikit/qt_string.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QLineEdit>

namespace {

class AutoComplete : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
};

QStringList Completions(QCompleter& completer, const QString& prefix)
{
    completer.setCompletionPrefix(prefix);
    QStringList found;
    for (int i = 0; completer.setCurrentRow(i); ++i)
        found << completer.currentCompletion();
    return found;
}

TEST_F(AutoComplete, OffersTheAppendedTextsThatBeginWithTheTypedTextInOrder)
{
    QLineEdit edit;
    auto* source = new CCustomAutoComplete(&edit);
    EXPECT_TRUE(source->IsBound());
    for (const wchar_t* text : {L"a:21", L"ftp://a:21/", L"sftp://b:22/", L"ftp://a:21/", L""})
        source->Append(plib::TString(text));
    EXPECT_EQ(source->GetStrings(),
              (std::vector<plib::TString>{L"a:21", L"ftp://a:21/", L"sftp://b:22/"}));

    struct Case {
        QString typed;
        QStringList offered;
    } const cases[] = {
        {"ftp", {"ftp://a:21/"}},
        {"A", {"a:21"}},                 // case is ignored
        {"", {"a:21", "ftp://a:21/", "sftp://b:22/"}},
        {"s", {"sftp://b:22/"}},
        {"x", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Completions(*source, c.typed), c.offered) << c.typed.toStdString();

    // Typing into the shown box pops the suggestions up.
    edit.show();
    edit.setFocus();
    QTest::keyClicks(&edit, QStringLiteral("ft"));
    EXPECT_TRUE(kittest::WaitUntil([&] { return source->popup()->isVisible(); }, 30000));
    EXPECT_EQ(source->completionCount(), 1);
}

TEST_F(AutoComplete, ResetStartsTheListAgain)
{
    QLineEdit edit;
    auto* source = new CCustomAutoComplete(&edit);
    source->Append(QStringLiteral("/old/"));
    source->Append(QStringLiteral("/older/"));

    source->Reset();
    EXPECT_TRUE(source->GetStrings().empty());
    EXPECT_TRUE(source->IsBound());
    source->Append(QStringLiteral("/new/"));
    EXPECT_EQ(Completions(*source, QStringLiteral("/")), QStringList{QStringLiteral("/new/")});
    // A batch skips what is listed already and its own repeats; the old list is forgotten.
    source->Append(QStringList{QStringLiteral("/old/"), QStringLiteral("/new/"), QStringLiteral("/x/"),
                               QStringLiteral("/x/"), QString()});
    EXPECT_EQ(Completions(*source, QStringLiteral("/")),
              (QStringList{QStringLiteral("/new/"), QStringLiteral("/old/"), QStringLiteral("/x/")}));

    // Without a box the list still works; it is never bound.
    CCustomAutoComplete unbound(nullptr);
    unbound.Append(QStringLiteral("x"));
    EXPECT_FALSE(unbound.IsBound());
    EXPECT_EQ(unbound.GetStrings().size(), 1u);
}

// Texts made on demand follow the appended ones: they are offered like them, a growing count adds
// at the end, and a list made anew after Reset forgets them.
TEST_F(AutoComplete, MadeTextsFollowTheAppendedOnesAndAreMadeWhenAsked)
{
    QLineEdit edit;
    auto* source = new CCustomAutoComplete(&edit);
    std::vector<QString> names{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("Alps/")};
    int made = 0;
    source->Append(QStringLiteral("/f/"));
    source->SetMadeTexts(
        [&](int index) {
            ++made;
            return QStringLiteral("/f/") + names[static_cast<std::size_t>(index)];
        },
        2);
    EXPECT_EQ(made, 0) << "nothing is made before it is asked for";
    EXPECT_EQ(source->GetStrings(), (std::vector<plib::TString>{L"/f/", L"/f/alpha", L"/f/beta"}));

    source->SetMadeTextCount(3);
    struct Case {
        QString typed;
        QStringList offered;
    } const cases[] = {
        {"/f/a", {"/f/alpha", "/f/Alps/"}},
        {"/F/B", {"/f/beta"}},
        {"/f/", {"/f/", "/f/alpha", "/f/beta", "/f/Alps/"}},
        {"/g", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Completions(*source, c.typed), c.offered) << c.typed.toStdString();

    // Fewer made texts: the list is made anew; an appended text still comes first.
    source->SetMadeTextCount(1);
    source->Append(QStringLiteral("/f/zeta"));
    EXPECT_EQ(Completions(*source, QStringLiteral("/f/")), (QStringList{"/f/", "/f/zeta", "/f/alpha"}));

    source->Reset();
    EXPECT_TRUE(source->GetStrings().empty());
    source->SetMadeTextCount(2);
    EXPECT_TRUE(source->GetStrings().empty()) << "Reset drops the maker";
}

} // namespace
