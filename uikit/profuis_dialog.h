// The dialog base of every dialog of the client and the updater, over Qt Widgets.
//
// ProfuisDialogNs::CProfUISDlg is the part both forms share: the one-time initialisation
// (OnInitDialog), tool tips, control ids, dialog units and anchors. It is not a widget itself;
// each form is a widget that also derives from it:
//
//   ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>   a stand-alone, resizable QDialog with a window
//       frame (server properties, open URL, overwrite question, the updater's window ...).
//       DoModal runs it; OnOK and OnCancel end it with IDOK and IDCANCEL; Esc and the close box
//       come to OnCancel, Enter to the default button as in any QDialog.
//   ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>   a frameless child QWidget hosted in a
//       docking bar, a pane or an options page. It never hides or ends itself: Enter clicks its
//       own default push button and Esc its IDCANCEL button when it has them; otherwise the key
//       goes on to the parent widget. A key with Ctrl or Alt held is never taken as a dialog key,
//       so it reaches the actions (shortcuts) of the window that hosts the dialog.
//
// The style paints every control: there is no per-control subclassing and no frame painting.
//
// Controls are placed in code. A dialog that follows a template table converts its dialog units
// with MapDialogRect and names its controls with SetDlgCtrlID; anchors keep them in place when
// the dialog is resized. Anchors are two corners in per cent of the dialog's growth since the
// anchor was set: (0,0)-(0,0) stays put, (100,100)-(100,100) follows the bottom-right corner,
// (0,0)-(100,100) stretches with the dialog, (0,100)-(100,100) keeps its distance to the bottom
// edge and stretches horizontally.
//
// Threads: GUI thread only, like every widget. Ownership: the usual Qt parent ownership. A
// dialog that another object keeps alive beyond its parent (an options page in the process-wide
// page list) marks itself with SetKeptByOwner; the dialog forms and the main-frame base hand such
// children back (DestroyWindow) before they are destroyed themselves, so a shared owner never
// sees its dialog deleted under it.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <vector>

// The frame implementation of the stand-alone form (a tag: the window manager draws the frame).
struct CExtNcFrameImpl {};

namespace ProfuisDialogNs {

// The frame implementation of the hosted form: none.
struct NoFrame {};

class CProfUISDlg {
public:
    virtual ~CProfUISDlg();
    CProfUISDlg(const CProfUISDlg&) = delete;
    CProfUISDlg& operator=(const CProfUISDlg&) = delete;

    // The dialog's widget (the QDialog or the QWidget of the form).
    QWidget* GetWidget() const { return m_Self; }
    // The template id the dialog was constructed with (0 for the default constructor).
    UINT GetTemplateId() const { return m_TemplateId; }

    // Modeless creation: makes `parent` the dialog's parent (when given) and runs OnInitDialog
    // if it has not run for this window yet. Does not show the dialog. Returns OnInitDialog's
    // answer (true when it had run before).
    bool Create(QWidget* parent = nullptr);
    // Ends the dialog's window while the object lives on: hides it, deletes its child widgets,
    // detaches it from its parent and forgets the anchors and tips, so that the next Create or
    // show builds it again through OnInitDialog.
    void DestroyWindow();
    // True from the initialisation until DestroyWindow.
    bool IsWindowCreated() const { return m_Initialized; }

    // Runs once per window, before the first show (or in Create). A derived dialog calls its
    // base's OnInitDialog first and builds its controls afterwards. Returns TRUE.
    virtual BOOL OnInitDialog();

    // Attaches a tool tip to a control of the dialog. The text is plain text (file names and
    // server texts reach it); lines wrap at 900 pixels.
    void AddToolTip(QWidget* control, const plib::TString& text);

    // Anchors a control (a descendant of the dialog) by its two corners in per cent of the
    // dialog's growth, counted from the dialog's and the control's geometry at this call. A
    // second call for one control replaces its anchor. False for a null control.
    bool AddAnchor(QWidget* control, const QPoint& topLeft, const QPoint& bottomRight);

    // Dialog units to pixels with the dialog's font: x * average character width / 4,
    // y * character height / 8.
    QRect MapDialogRect(const QRect& dialogUnits) const;

    // The first descendant with that control id, or null.
    QWidget* GetDlgItem(int id) const;

    // Marks the dialog as kept by an owner other than its Qt parent (see the file comment).
    void SetKeptByOwner(bool kept = true);
    // Detaches the kept dialogs among the direct children of `parent` (DestroyWindow on each).
    static void ReleaseKeptDialogs(QWidget* parent);

protected:
    // `self` is the form's widget (the object under construction).
    CProfUISDlg(QWidget& self, UINT templateId);

    // The forms call these from their Qt event handlers. InitializeOnce runs OnInitDialog unless
    // it has run for this window and returns its answer (true when it had run before).
    bool InitializeOnce();
    void ApplyAnchors(const QSize& size);

private:
    struct CAnchorEntry {
        QPointer<QWidget> Control;
        QRect Origin;          // the control's geometry when anchored
        QSize Reference;       // the dialog's size when anchored
        QPoint TopLeft;        // per cent of the growth
        QPoint BottomRight;
    };

    QWidget* m_Self;
    UINT m_TemplateId;
    bool m_Initialized = false;
    std::vector<CAnchorEntry> m_Anchors;
};

// A control's id (the dialog-template id), kept as a property of the widget; 0 when none.
void SetDlgCtrlID(QWidget* control, int id);
int GetDlgCtrlID(const QWidget* control);

// A tool tip's rich text for a plain text: escaped, line breaks kept, wrapped at 900 pixels of
// the tool-tip font when it is wider.
QString MakeToolTipText(const QString& plainText);

// The stand-alone form.
class CFramedDialog : public QDialog, public CProfUISDlg, public CExtNcFrameImpl {
    Q_OBJECT
public:
    // A dialog with a parent is owned by the parent's window for the window manager, or by the
    // nearest shown window above it while that one is hidden, and opens centred over it
    // (PlaceOverOwner); a dialog without a parent is a window of its own.
    explicit CFramedDialog(UINT templateId = 0, QWidget* parent = nullptr);
    ~CFramedDialog() override;

    // Runs the dialog modally: the value given to EndDialog (IDOK, IDCANCEL or the dialog's
    // own), IDCANCEL when it was closed by the window manager.
    int DoModal();
    void EndDialog(int result);
    virtual void OnOK();
    virtual void OnCancel();

    void setVisible(bool visible) override;
    void accept() override;
    void reject() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

// The hosted form.
class CChildDialog : public QWidget, public CProfUISDlg, public NoFrame {
    Q_OBJECT
public:
    explicit CChildDialog(UINT templateId = 0, QWidget* parent = nullptr);
    ~CChildDialog() override;

    // Enter: clicks the dialog's default push button; false when it has none that is enabled.
    virtual bool OnOK();
    // Esc: clicks the dialog's IDCANCEL button; false when it has none that is enabled.
    virtual bool OnCancel();

    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The two forms by their frame implementation, as the dialogs of the program name them.
template <class Frame>
struct CExtNCWSelect;
template <>
struct CExtNCWSelect<CExtNcFrameImpl> {
    using Type = CFramedDialog;
};
template <>
struct CExtNCWSelect<NoFrame> {
    using Type = CChildDialog;
};
template <class Frame>
using CExtNCW = typename CExtNCWSelect<Frame>::Type;

} // namespace ProfuisDialogNs
