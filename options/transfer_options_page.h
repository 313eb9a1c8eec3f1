// CTransferOptionsDialog: the options page "Transfers": how many transfers run at once in total
// and per server, the speed limit and the TCP send buffer. Its child pages are "Text files" and
// "MODE Z Compression" (extension_list_pages.h), which it makes in its constructor.
//
// The page is the one reader and writer of "TransferOptions.xml" (transfer/options.h). The
// client's shell makes it at start-up, before the transfers window, and appends it to
// GetOptionsPages; the constructor builds the window and loads the file, which puts the stored
// limits in force before the first transfer. Speed and buffer are shown in KB (stored value / 1024)
// and stored in bytes. A successful save puts the values into the live record and then calls
// LimitsChangedCallback, which the shell connects to the transfer scheduler, so a raised limit
// starts waiting transfers at once. Out-of-range entries are refused with a balloon on their box (the
// total limit is corrected to the nearest bound); a file that cannot be written is reported on the
// page and leaves the live record as it was.
//
// Threads: GUI thread only. Ownership: shared (the page list); the window is the page's own.
#pragma once

#include "uikit/options_page.h"
#include "options/options_controls.h"

#include <QCheckBox>
#include <QLineEdit>

#include <cstdint>
#include <functional>

class CTransferOptionsDialog : public COptionsPageScaffold {
    Q_OBJECT
public:
    enum : int {
        IdLimitTotal = 1023,
        IdTotal = 1020,
        IdTotalUpDown = 1024,
        IdLimitPerServer = 1026,
        IdPerServer = 1022,
        IdPerServerUpDown = 1027,
        IdLimitSpeed = 1037,
        IdSpeed = 1021,
        IdSpeedUpDown = 1025,
        IdUseSendBuffer = 1053,
        IdSendBuffer = 1054,
        IdSendBufferUpDown = 1028,
    };
    static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
    static constexpr int kMaxTransfers = 20;
    static constexpr int kMaxSendBufferKb = 2048;

    // Makes the child pages, builds the window and loads the stored options.
    CTransferOptionsDialog();
    ~CTransferOptionsDialog() override;

    OptionsPageList GetChildPages() override;

    // Called (GUI thread) after a successful save has put the new values into the live record.
    std::function<void()> LimitsChangedCallback;

    // Each group's edit and arrows follow its check box; a checked box with an empty edit gets the
    // group's default ("5", "3", "32", "512").
    void UpdateControls();

    // The controls (null while the window does not exist).
    QLineEdit* TotalEdit() const { return m_Total; }
    QCheckBox* PerServerBox() const { return m_LimitPerServer; }
    QLineEdit* PerServerEdit() const { return m_PerServer; }
    QCheckBox* SpeedBox() const { return m_LimitSpeed; }
    QLineEdit* SpeedEdit() const { return m_Speed; }
    QCheckBox* SendBufferBox() const { return m_UseSendBuffer; }
    QLineEdit* SendBufferEdit() const { return m_SendBuffer; }

protected:
    void BuildControls() override;
    bool LoadControls() override;
    bool SaveControls() override;

private:
    OptionsPageList m_ChildPages;
    QCheckBox* m_LimitTotal = nullptr;
    QLineEdit* m_Total = nullptr;
    CUpDownCtrl* m_TotalUpDown = nullptr;
    QCheckBox* m_LimitPerServer = nullptr;
    QLineEdit* m_PerServer = nullptr;
    CUpDownCtrl* m_PerServerUpDown = nullptr;
    QCheckBox* m_LimitSpeed = nullptr;
    QLineEdit* m_Speed = nullptr;
    CUpDownCtrl* m_SpeedUpDown = nullptr;
    QCheckBox* m_UseSendBuffer = nullptr;
    QLineEdit* m_SendBuffer = nullptr;
    CUpDownCtrl* m_SendBufferUpDown = nullptr;
};
