// The Transfers page: loading the file, the checks and corrections of a save, the KB units, and
// the live record.
#include "options_test_support.h"

#include "options/transfer_options_page.h"

#include <memory>

namespace {

using optionstest::COptionsFixture;

// Each test gets a fresh page from MakePage, and the page reads its file when it is built. PathOf,
// ReadFile, ReadTransferOptions and the write filter come from COptionsFixture, so the first test
// in a run sees no TransferOptions.xml unless it writes one.
class TransferOptionsPage : public COptionsFixture {
protected:
    // The page is held by a shared pointer, the same kind of handle the options list keeps, so it
    // lives until the test ends.
    std::shared_ptr<CTransferOptionsDialog> MakePage()
    {
        auto page = std::make_shared<CTransferOptionsDialog>();
        // The page is shown before any check, so the enabled states and the balloons are looked at
        // on a page that is on screen.
        page->show();
        return page;
    }
};

// No file has been written, so every field comes from its default. The speed edit is disabled from
// the start because its box is unchecked.
TEST_F(TransferOptionsPage, WithoutAFileShowsTheDefaults)
{
    auto page = MakePage();
    EXPECT_EQ(page->TotalEdit()->text(), QStringLiteral("5"));
    EXPECT_TRUE(page->PerServerBox()->isChecked());
    EXPECT_EQ(page->PerServerEdit()->text(), QStringLiteral("3"));
    EXPECT_FALSE(page->SpeedBox()->isChecked());
    EXPECT_FALSE(page->SpeedEdit()->isEnabled());
    EXPECT_TRUE(page->SendBufferBox()->isChecked());
    EXPECT_EQ(page->SendBufferEdit()->text(), QStringLiteral("128"));
    ASSERT_EQ(page->GetChildPages().size(), 2u);
    EXPECT_EQ(page->GetChildPages()[0]->GetTitle(), L"Text files");
    EXPECT_EQ(page->GetChildPages()[1]->GetTitle(), L"MODE Z Compression");
}

TEST_F(TransferOptionsPage, LoadingPutsTheFileInForceAndShowsKilobytes)
{
    testsupport::WriteWholeFile(PathOf("TransferOptions.xml"),
                                "<TransferOptions><SimultaneousTransferLimit>4294967295</SimultaneousTransferLimit>"
                                "<SimultaneousTransferLimitPerServer>4294967295</SimultaneousTransferLimitPerServer>"
                                "<SpeedLimit>65536</SpeedLimit><SendBufferSize>0</SendBufferSize></TransferOptions>");
    // Building the page loads the file. The total of 4294967295 becomes 5. The speed of 65536
    // bytes shows as 65536 / 1024 = 64 KB.
    auto page = MakePage();
    // No total limit loads as 5; no per-server limit and no buffer leave their boxes unchecked.
    EXPECT_EQ(page->TotalEdit()->text(), QStringLiteral("5"));
    EXPECT_FALSE(page->PerServerBox()->isChecked());
    EXPECT_TRUE(page->SpeedBox()->isChecked());
    EXPECT_EQ(page->SpeedEdit()->text(), QStringLiteral("64"));
    EXPECT_FALSE(page->SendBufferBox()->isChecked());
    // Loading also puts the values into the live record. The total there is corrected to 5 as
    // well, while the per-server limit keeps the all-ones value that the unchecked box stands for.
    const TransferOptions live = ReadTransferOptions();
    EXPECT_EQ(live.SimultaneousTransferLimit, 5u);
    EXPECT_EQ(live.SimultaneousTransferLimitPerServer, 0xFFFFFFFFu);
    EXPECT_EQ(live.SpeedLimit, 65536u);
    EXPECT_EQ(live.SendBufferSize, 0u);
}

TEST_F(TransferOptionsPage, SaveChecksAndStoresEachField)
{
    // One row per save attempt: the text of each box and edit, then whether Save accepts it and
    // what is left in the total edit.
    struct Case {
        const char* Name;
        const char* Total;
        bool PerServerOn;
        const char* PerServer;
        bool SpeedOn;
        const char* Speed;
        bool BufferOn;
        const char* Buffer;
        bool Saved;
        const char* TotalShown;        // the total box afterwards
        const char* Balloon;           // a fragment of the balloon's text (refused saves)
        TransferOptions Stored;        // the file and the live record (saved cases)
    };
    // This is the value stored for a limit whose box is off, whose speed is 0 or empty, or whose
    // speed in bytes does not fit in 32 bits. For example, 9999999 KB × 1024 = 10239998976 bytes,
    // which is above 4294967295.
    const std::uint32_t none = CTransferOptionsDialog::kNoLimit;
    // KB become bytes on save: 32 → 32768, 128 → 131072, 2048 → 2097152. A refused total is
    // corrected in the edit, to 1 for 0 or empty and to 20 for 21. With the box off, the buffer is
    // stored as 0.
    const Case cases[] = {
        {"total 0", "0", true, "3", false, "", true, "128", false, "1",
         "between 1 and 20", {}},
        {"total 21", "21", true, "3", false, "", true, "128", false, "20", "between 1 and 20", {}},
        {"total empty", "", true, "3", false, "", true, "128", false, "1", "between 1 and 20", {}},
        {"per server above total", "5", true, "6", false, "", true, "128", false, "5",
         "single server, between 1 and maximum total transfers (5)", {}},
        {"per server 0", "5", true, "0", false, "", true, "128", false, "5", "single server", {}},
        {"buffer 2049 KB", "5", true, "3", false, "", true, "2049", false, "5", "up to 2048 KB", {}},
        {"buffer 2048 KB", "5", true, "3", false, "", true, "2048", true, "5", "", {5, 3, none, 2097152}},
        {"buffer on with 0", "5", true, "3", false, "", true, "0", true, "5", "", {5, 3, none, 0}},
        {"speed 0", "5", true, "3", true, "0", true, "128", true, "5", "", {5, 3, none, 131072}},
        {"speed empty", "5", true, "3", true, "", true, "128", true, "5", "", {5, 3, none, 131072}},
        {"speed 32", "5", true, "3", true, "32", true, "128", true, "5", "", {5, 3, 32768, 131072}},
        {"speed beyond 32 bits", "5", true, "3", true, "9999999", true, "128", true, "5", "", {5, 3, none, 131072}},
        {"everything off", "20", false, "", false, "77", false, "64", true, "20", "", {20, none, none, 0}},
    };
    // One page serves every case, so each case sets all seven controls and nothing from an earlier
    // case is left over.
    auto page = MakePage();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Name);
        // Each case starts with no file and a default live record. A refused save can then be seen
        // in two ways: the file is still missing, and the total is still 5.
        std::filesystem::remove(PathOf("TransferOptions.xml"));
        WriteTransferOptions(TransferOptions{});
        page->TotalEdit()->setText(QString::fromLatin1(test.Total));
        page->PerServerBox()->setChecked(test.PerServerOn);
        page->PerServerEdit()->setText(QString::fromLatin1(test.PerServer));
        page->SpeedBox()->setChecked(test.SpeedOn);
        page->SpeedEdit()->setText(QString::fromLatin1(test.Speed));
        page->SendBufferBox()->setChecked(test.BufferOn);
        page->SendBufferEdit()->setText(QString::fromLatin1(test.Buffer));

        EXPECT_EQ(page->Save(), test.Saved);
        EXPECT_EQ(page->TotalEdit()->text(), QString::fromLatin1(test.TotalShown));
        if (!test.Saved) {
            EXPECT_TRUE(BalloonShows(test.Balloon));
            EXPECT_FALSE(FileExists("TransferOptions.xml"));
            // A refused save leaves the live record as the case started it.
            EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 5u);
            continue;
        }
        // An accepted save has already updated the live record, without any reload.
        const TransferOptions live = ReadTransferOptions();
        EXPECT_EQ(live.SimultaneousTransferLimit, test.Stored.SimultaneousTransferLimit);
        EXPECT_EQ(live.SimultaneousTransferLimitPerServer, test.Stored.SimultaneousTransferLimitPerServer);
        EXPECT_EQ(live.SpeedLimit, test.Stored.SpeedLimit);
        EXPECT_EQ(live.SendBufferSize, test.Stored.SendBufferSize);
        // The file holds the same, under its own root.
        WriteTransferOptions(TransferOptions{});
        // The live record is reset to the defaults before this reload. After it, the values
        // checked can only have come from the file the save wrote.
        ASSERT_TRUE(LoadTransferOptions());
        EXPECT_EQ(ReadTransferOptions().SpeedLimit, test.Stored.SpeedLimit);
        EXPECT_EQ(ReadTransferOptions().SendBufferSize, test.Stored.SendBufferSize);
        EXPECT_NE(ReadFile("TransferOptions.xml").find("<TransferOptions>"), std::string::npos);
    }
}

// The speed edit is empty, and the per-server box is unchecked with an empty edit. A click then
// has to supply each default.
TEST_F(TransferOptionsPage, CheckingABoxWithAnEmptyEditFillsInItsDefault)
{
    auto page = MakePage();
    page->SpeedEdit()->clear();
    page->PerServerBox()->setChecked(false);
    page->PerServerEdit()->clear();
    // The boxes are changed with click(), the path a user's click takes, rather than setChecked.
    page->SpeedBox()->click();
    EXPECT_EQ(page->SpeedEdit()->text(), QStringLiteral("32"));
    EXPECT_TRUE(page->SpeedEdit()->isEnabled());
    page->PerServerBox()->click();
    EXPECT_EQ(page->PerServerEdit()->text(), QStringLiteral("3"));
    // Unchecking keeps the text but disables the box's edit.
    page->SpeedBox()->click();
    EXPECT_EQ(page->SpeedEdit()->text(), QStringLiteral("32"));
    EXPECT_FALSE(page->SpeedEdit()->isEnabled());
}

// The arrows hold the total within 1 to 20.
TEST_F(TransferOptionsPage, TheArrowsStepWithinTheirRange)
{
    auto page = MakePage();
    // findChild returns the first CUpDownCtrl under the page. The buddy check makes sure it is the
    // one beside the total.
    auto* arrows = page->findChild<CUpDownCtrl*>();
    ASSERT_NE(arrows, nullptr);
    ASSERT_EQ(arrows->GetBuddy(), page->TotalEdit());
    page->TotalEdit()->setText(QStringLiteral("20"));
    arrows->Step(1);
    EXPECT_EQ(page->TotalEdit()->text(), QStringLiteral("20"));
    // 25 stepped down gives 19, not 24. The value is first brought into range (20) and then
    // stepped.
    page->TotalEdit()->setText(QStringLiteral("25"));
    arrows->Step(-1);
    EXPECT_EQ(page->TotalEdit()->text(), QStringLiteral("19"));
    // An empty edit counts as the lower bound 1, so one step up gives 2.
    page->TotalEdit()->clear();
    arrows->Step(1);
    EXPECT_EQ(page->TotalEdit()->text(), QStringLiteral("2"));
}

} // namespace
