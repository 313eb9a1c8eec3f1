/*
 * Implements the Transfers options page. BuildControls creates four groups of checkbox, number
 * edit and up-down arrows. LoadControls fills them from the transfer options file, or from
 * defaults when the file cannot be read. SaveControls checks the values, writes the file through
 * StoreOptionsFile and passes the result on. UpdateControls enables each edit and its arrows with
 * their box and fills an empty enabled edit with its default. The page owns two child pages, for
 * text files and for files not to compress, which GetChildPages returns.
 */
#include "options/transfer_options_page.h"

#include "uikit/dialog_controls.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/logger.h"
#include "options/extension_list_pages.h"
#include "options/options_file_check.h"
#include "transfer/options.h"

namespace {

// The speed arrows' upper bound in KB/s.
constexpr int kMaxSpeedKb = 16384;
// The edits show KB while the options hold bytes, so values are multiplied or divided by this.
constexpr std::int64_t kKb = 1024;

} // namespace

CTransferOptionsDialog::CTransferOptionsDialog() : COptionsPageScaffold(142, L"Transfers", QSize(289, 194))
{
    m_ChildPages.push_back(std::make_shared<CTextFilesOptionsDialog>());
    m_ChildPages.push_back(std::make_shared<CDoNotCompressFilesOptionsDialog>());
    // The page window is created and loaded as soon as the page object exists.
    CreatePage();
    Load();
}

CTransferOptionsDialog::~CTransferOptionsDialog() = default;

OptionsPageList CTransferOptionsDialog::GetChildPages()
{
    return m_ChildPages;
}

void CTransferOptionsDialog::BuildControls()
{
    // The total limit is always on: its box stays checked and hidden, a label in its place.
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::CheckBox, IdLimitTotal, L"Limit simultaneous transfers:", QRect(6, 6, 264, 10)},
        {EKind::Label, 0, L"Limit simultaneous transfers:", QRect(6, 6, 264, 8)},
        {EKind::Edit, IdTotal, nullptr, QRect(6, 20, 39, 14), kDigitsOnly},
        {EKind::CheckBox, IdLimitPerServer, L"Limit simultaneous transfers per server:", QRect(6, 42, 258, 10)},
        {EKind::Edit, IdPerServer, nullptr, QRect(6, 54, 39, 14), kDigitsOnly},
        {EKind::CheckBox, IdLimitSpeed, L"Limit transfer speed to:", QRect(6, 78, 258, 10)},
        {EKind::Edit, IdSpeed, nullptr, QRect(6, 90, 51, 14), kDigitsOnly},
        {EKind::Label, 0, L"KB/s", QRect(61, 94, 17, 8)},
        {EKind::CheckBox, IdUseSendBuffer, L"Use TCP send buffer:", QRect(6, 114, 252, 10)},
        {EKind::Edit, IdSendBuffer, nullptr, QRect(6, 126, 40, 14), kDigitsOnly},
        {EKind::Label, 0, L"KB", QRect(50, 129, 10, 8)},
    });
    m_LimitTotal = Control<QCheckBox>(*this, IdLimitTotal);
    // The total box stays checked and hidden, so its edit and arrows are always enabled. The label
    // shows its text in its place.
    m_LimitTotal->setChecked(true);
    m_LimitTotal->hide();
    m_Total = Control<QLineEdit>(*this, IdTotal);
    m_LimitPerServer = Control<QCheckBox>(*this, IdLimitPerServer);
    m_PerServer = Control<QLineEdit>(*this, IdPerServer);
    m_LimitSpeed = Control<QCheckBox>(*this, IdLimitSpeed);
    m_Speed = Control<QLineEdit>(*this, IdSpeed);
    m_UseSendBuffer = Control<QCheckBox>(*this, IdUseSendBuffer);
    m_SendBuffer = Control<QLineEdit>(*this, IdSendBuffer);
    // The arrows limit only stepping: the total and per-server arrows run from 1 to kMaxTransfers,
    // the buffer arrows from 0. Typed values are checked only in SaveControls.
    m_TotalUpDown = MakeOptionsUpDown(this, QRect(48, 18, 11, 14), IdTotalUpDown, m_Total, 1, kMaxTransfers);
    m_PerServerUpDown = MakeOptionsUpDown(this, QRect(48, 54, 11, 14), IdPerServerUpDown, m_PerServer, 1, kMaxTransfers);
    m_SpeedUpDown = MakeOptionsUpDown(this, QRect(78, 90, 11, 14), IdSpeedUpDown, m_Speed, 1, kMaxSpeedKb);
    m_SendBufferUpDown =
        MakeOptionsUpDown(this, QRect(60, 126, 11, 14), IdSendBufferUpDown, m_SendBuffer, 0, kMaxSendBufferKb);

    for (QCheckBox* box : {m_LimitTotal, m_LimitPerServer, m_LimitSpeed, m_UseSendBuffer})
        connect(box, &QCheckBox::clicked, this, [this] { UpdateControls(); });
    UpdateControls();
}

void CTransferOptionsDialog::UpdateControls()
{
    if (!IsWindowCreated())
        return;
    struct Group {
        QCheckBox* Box;
        QLineEdit* Edit;
        CUpDownCtrl* Arrows;
        const char* Default;
    };
    for (const Group& group : {Group{m_LimitTotal, m_Total, m_TotalUpDown, "5"},
                               Group{m_LimitPerServer, m_PerServer, m_PerServerUpDown, "3"},
                               Group{m_LimitSpeed, m_Speed, m_SpeedUpDown, "32"},
                               Group{m_UseSendBuffer, m_SendBuffer, m_SendBufferUpDown, "512"}}) {
        const bool on = group.Box->isChecked();
        group.Edit->setEnabled(on);
        group.Arrows->setEnabled(on);
        // A default is written only into an empty edit whose box is on. For example, ticking the
        // speed box over a blank edit shows 32.
        if (on && group.Edit->text().isEmpty())
            group.Edit->setText(QString::fromLatin1(group.Default));
    }
}

bool CTransferOptionsDialog::LoadControls()
{
    // A missing or unreadable file gives the defaults.
    TransferOptions options;
    if (LoadTransferOptions())
        options = ReadTransferOptions();
    // The total limit cannot be turned off here, so "no limit" loads as 5.
    if (options.SimultaneousTransferLimit == kNoLimit)
        options.SimultaneousTransferLimit = 5;

    m_Total->setText(QString::number(options.SimultaneousTransferLimit));
    // Edits for disabled limits keep their current text, empty on a new window, so UpdateControls
    // supplies the default once their box is ticked.
    if (options.SimultaneousTransferLimitPerServer != kNoLimit)
        m_PerServer->setText(QString::number(options.SimultaneousTransferLimitPerServer));
    // Bytes become whole KB, rounding down: 40000 bytes shows 39.
    if (options.SpeedLimit != kNoLimit)
        m_Speed->setText(QString::number(options.SpeedLimit / kKb));
    if (options.SendBufferSize != 0)
        m_SendBuffer->setText(QString::number(options.SendBufferSize / kKb));

    // After the default above this box is always checked.
    m_LimitTotal->setChecked(options.SimultaneousTransferLimit != kNoLimit);
    m_LimitPerServer->setChecked(options.SimultaneousTransferLimitPerServer != kNoLimit);
    m_LimitSpeed->setChecked(options.SpeedLimit != kNoLimit);
    m_UseSendBuffer->setChecked(options.SendBufferSize != 0);
    UpdateControls();

    // The scheduler is not asked here: the limits hold from the next pass on.
    WriteTransferOptions(options);
    return true;
}

bool CTransferOptionsDialog::SaveControls()
{
    TransferOptions options;

    // The total limit: its box is always checked.
    long long total = m_LimitTotal->isChecked() ? ReadEditNumber(m_Total, 0) : -1;
    if (total == 0 || total > kMaxTransfers || total < -1) {
        m_Total->setText(total == 0 ? QStringLiteral("1") : QString::number(kMaxTransfers));
        ShowInfoBalloonTip(m_Total,
                           TrFormat(L"Please enter a maximum number of simultaneous transfers, between %d and %d.", 1,
                                     kMaxTransfers),
                           true);
        return false;
    }
    options.SimultaneousTransferLimit = total == -1 ? kNoLimit : static_cast<std::uint32_t>(total);

    if (m_LimitPerServer->isChecked()) {
        const long long perServer = ReadEditNumber(m_PerServer, 0);
        // The per-server limit must lie between 1 and the total. With a total of 5, a per-server
        // value of 8 is refused.
        if (perServer <= 0 || perServer > total) {
            ShowInfoBalloonTip(m_PerServer,
                               TrFormat(L"Please enter a maximum number of simultaneous transfers to a single server, "
                                         L"between %d and maximum total transfers (%d).",
                                         1, static_cast<int>(total)),
                               true);
            return false;
        }
        options.SimultaneousTransferLimitPerServer = static_cast<std::uint32_t>(perServer);
    } else {
        options.SimultaneousTransferLimitPerServer = kNoLimit;
    }

    // With its box unchecked the buffer is 0, which LoadControls reads back as "not used".
    const long long bufferKb = m_UseSendBuffer->isChecked() ? ReadEditNumber(m_SendBuffer, 0) : 0;
    if (bufferKb < 0 || bufferKb > kMaxSendBufferKb) {
        ShowInfoBalloonTip(m_SendBuffer,
                           TrFormat(L"Please enter a buffer size, up to %d KB.", kMaxSendBufferKb),
                           true);
        return false;
    }
    // The size is stored in bytes: 512 KB becomes 524288.
    options.SendBufferSize = static_cast<std::uint32_t>(bufferKb * kKb);

    // An empty, non-numeric or zero speed means no limit; what does not fit 32 bits is no limit too.
    const long long speedKb = m_LimitSpeed->isChecked() ? ReadEditNumber(m_Speed, 0) : 0;
    // ReadEditNumber keeps values within the int range, so the product fits in long long. For
    // example, 32 KB/s gives 32768.
    const long long speed = speedKb * kKb;
    options.SpeedLimit = (speedKb <= 0 || speed >= static_cast<long long>(kNoLimit)) ? kNoLimit
                                                                                       : static_cast<std::uint32_t>(speed);

    // When the write is refused or fails, the error balloon appears on the total edit and nothing
    // is passed on.
    if (!StoreOptionsFile(GetTransferOptionsPath(), [&options] { return SaveTransferOptions(options); }, m_Total))
        return false;
    WriteTransferOptions(options);
    // The callback runs only after the file was stored and the options were written.
    if (LimitsChangedCallback)
        LimitsChangedCallback();
    return true;
}
