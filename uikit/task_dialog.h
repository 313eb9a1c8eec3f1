// CXTaskDialog: the program's own task dialog, a QDialog built from a TASKDIALOGCONFIG
// (uikit/task_dialog_config.h), usually prepared by CTaskDialogBuilder.
//
// From top to bottom, on white: the main icon beside the blue headline (main instruction), the
// content, the details (expanded information) when they belong to the content area, a progress
// bar, radio buttons and command links (custom buttons whose text holds a line feed: title, line
// feed, note; stacked without gaps). Then, on grey below a separator line: the button row, right
// aligned (custom push buttons in their order, then the standard buttons OK, Yes, No, Retry,
// Cancel, Close; all of one size, at least 85x27), the details toggle, the verification check box,
// and the footer (icon and text) below a second line, with the details there under
// TDF_EXPAND_FOOTER_AREA.
//
// Every text is shown as plain text. With TDF_ENABLE_HYPERLINKS the content, details and footer
// turn only the markup "<A HREF=url>text</A>" (or HREF="url") into links; a click on one sends
// TDN_HYPERLINK_CLICKED with the URL and opens nothing.
//
// The text column is cxWidth x average character width / 8 pixels wide when cxWidth is set;
// otherwise as wide as its widest text needs within 600 x average character width / 8 - 20 (32
// less beside an icon), widened to the button row when that is wider.
//
// Notifications go to the record's pfCallback with the numbers of the TDN_ table; the TDM_
// messages are the public methods below. Cancellation (Esc, the close box) counts only with
// TDF_ALLOW_DIALOG_CANCELLATION or a Cancel button. The details toggle works without animation.
//
// Threads and ownership: GUI thread only. The caller owns the dialog (usually on the stack, for
// one Run); the record and its texts must outlive Run.
#pragma once

#include "uikit/task_dialog_config.h"
#include "base/tstring.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QPointer>

#include <array>
#include <map>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;
class QVBoxLayout;

class CXTaskDialog : public QDialog {
    Q_OBJECT

public:
    // One row of the standard-button table.
    struct SStandardButton {
        plib::TString Caption;
        DWORD Bit;
        int Id;
    };

    static constexpr int kCallbackTimerMilliseconds = 200;

    CXTaskDialog();
    ~CXTaskDialog() override;

    // The six standard buttons in display order; callers may replace the captions before Run.
    std::array<SStandardButton, 6>& GetStandardButtons() { return m_StandardButtons; }

    // Builds the dialog from `config` and runs it modally. Returns S_OK when it ran; the outputs
    // (each optional) then receive the id that ended it, the checked radio button's id (-1 none)
    // and the check box's state. A negative result means the dialog could not be shown and the
    // outputs are untouched. The dialog is owned by `config.hwndParent`'s window when set, else by
    // the application's active modal dialog or active window (never a splash screen), else by the
    // main window (a top-level QMainWindow) when it is shown, else by nobody; an owner that is not
    // shown hands it to the nearest shown window above it (FindShownOwnerWindow). It opens centred
    // over its owner.
    HRESULT Run(const TASKDIALOGCONFIG& config, int* buttonResult, int* radioResult, bool* verificationChecked);

    // Ends the dialog with `result` as its button result (also from a callback).
    void EndDialog(int result);

    // ---- The task-dialog messages ---------------------------------------------------------------
    // TDM_CLICK_BUTTON: focuses the button with this id and, once control is back in the event
    // loop, acts as if it had been clicked (an id without a button ends the dialog with that id,
    // IDCANCEL under the cancellation rule). Returns true.
    bool ClickButton(int id);
    // TDM_SET_MARQUEE_PROGRESS_BAR: busy display on or off; returns `marquee`.
    bool SetMarqueeProgressBar(bool marquee, UINT stepMilliseconds = 0);
    // TDM_SET_PROGRESS_BAR_STATE: PBST_NORMAL, PBST_ERROR or PBST_PAUSED.
    bool SetProgressBarState(int state);
    // TDM_SET_PROGRESS_BAR_RANGE: returns the previous range as MAKELPARAM(min, max).
    LRESULT SetProgressBarRange(int minimum, int maximum);
    // TDM_SET_PROGRESS_BAR_POS: returns the previous position.
    int SetProgressBarPos(int position);
    // TDM_SET_ELEMENT_TEXT (TDE_ numbers): true, or false when the dialog has no such element.
    bool SetElementText(int element, const plib::TString& text);
    // TDM_UPDATE_ELEMENT_TEXT: as SetElementText; always true.
    bool UpdateElementText(int element, const plib::TString& text);
    // TDM_CLICK_RADIO_BUTTON: checks and focuses that radio button, unchecks the others.
    void ClickRadioButton(int id);
    // TDM_ENABLE_BUTTON / TDM_ENABLE_RADIO_BUTTON.
    void EnableButton(int id, bool enable);
    void EnableRadioButton(int id, bool enable);
    // TDM_CLICK_VERIFICATION: sets the check box, focuses it when `focus`.
    void ClickVerification(bool checked, bool focus);
    // TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE: the shield on a button, or its usual image.
    void SetButtonElevationRequiredState(int id, bool required);
    // TDM_UPDATE_ICON (TDIE_ICON_MAIN or TDIE_ICON_FOOTER): `icon` by the rules of the record's
    // pszMainIcon / pszFooterIcon (a TD_..._ICON value, or a QIcon* under TDF_USE_HICON_...).
    void UpdateIcon(int element, const wchar_t* icon);

    // ---- Inspection (for callbacks and tests) ---------------------------------------------------
    // The button (standard, custom, command link, details toggle) or radio button with this id.
    QAbstractButton* GetButton(int id) const;
    // The label of a TDE_ element; null when the dialog has none.
    QLabel* GetElementLabel(int element) const;
    QCheckBox* GetVerificationCheckBox() const { return m_VerificationCheckBox; }
    QProgressBar* GetProgressBar() const { return m_ProgressBar; }
    QPushButton* GetDetailsToggle() const { return m_DetailsToggle; }
    // The text column's width in pixels.
    int GetTextColumnWidth() const { return m_ColumnWidth; }
    bool IsExpanded() const { return m_Expanded; }

    // The text of `text` as it reads without link markup: every "</A>" removed, then each "<A HREF="
    // with everything up to its ">" (case-sensitive). Used for measuring.
    static plib::TString FormatLinkText(const plib::TString& text);
    // The rich text that shows `text` literally except for its links (see above).
    static QString BuildLinkMarkup(const plib::TString& text);
    // The picture of a standard icon (TD_..._ICON value) at 16 or 32 pixels; null for other values.
    static QIcon LoadStandardIcon(WORD iconId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    HRESULT Notify(UINT notification, WPARAM wParam = 0, LPARAM lParam = 0);
    void OnCommand(int id);
    void OnTimer();
    void ToggleDetails();
    void BuildLayout();
    void BuildButtons(QVBoxLayout* columnLayout);
    int MeasureTextColumn(int maximumWidth) const;
    QLabel* MakeTextLabel(const plib::TString& text, bool links, bool headline);
    void FitLabel(QLabel* label, int width);
    // The fitted label, or, where it is taller than half the screen or needs more than the column's
    // width (a word longer than the screen is wide), a scroll area of at most that size that holds
    // it: a message that names thousands of items keeps its buttons on the screen.
    QWidget* ScrollWhenTooLarge(QLabel* label);
    QIcon LoadIcon(const wchar_t* field, DWORD handleFlag) const;
    bool IsCancellationAllowed() const;
    QAbstractButton* AddButtonWidget(QAbstractButton* button, int id);

    std::array<SStandardButton, 6> m_StandardButtons;
    const TASKDIALOGCONFIG* m_Config = nullptr;

    // Controls (null when absent) and the ids of the buttons.
    QLabel* m_MainIcon = nullptr;
    QLabel* m_MainInstruction = nullptr;
    QLabel* m_Content = nullptr;
    QLabel* m_ExpandedInformation = nullptr;
    QLabel* m_FooterIcon = nullptr;
    QLabel* m_Footer = nullptr;
    QWidget* m_FooterDetailsLine = nullptr;   // the lines above the details in the footer area
    QWidget* m_FooterDetailsArea = nullptr;
    QProgressBar* m_ProgressBar = nullptr;
    QCheckBox* m_VerificationCheckBox = nullptr;
    QPushButton* m_DetailsToggle = nullptr;
    std::map<int, QAbstractButton*> m_Buttons;
    std::vector<QRadioButton*> m_RadioButtons;
    std::vector<QPushButton*> m_CommandLinks;
    QPointer<QPushButton> m_DefaultButton;

    QIcon m_ArrowIcon;
    QIcon m_HighlightedArrowIcon;
    QFont m_HeadlineFont;
    int m_ColumnWidth = 0;
    int m_FooterWidth = 0;
    bool m_Expanded = false;
    int m_ProgressMinimum = 0;
    int m_ProgressMaximum = 100;
    bool m_Ended = false;
    int m_ButtonResult = -1;
    int m_RadioResult = -1;
    bool m_VerificationResult = false;
    QTimer* m_CallbackTimer = nullptr;
    QElapsedTimer m_TimerStart;
};
