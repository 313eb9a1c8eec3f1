// The one builder of a dialog's controls from a table: each row names a control's kind, its
// control id, its English caption and its rectangle in dialog units, as a dialog template does.
// BuildDialogControls makes the rows' controls in table order (which is also their tab order) as
// children of the dialog, at their rectangles mapped with the dialog's font (MapDialogRect), with
// their ids (SetDlgCtrlID, so GetDlgItem and anchors find them), captions translated, and shown.
//
// A button whose translated caption needs more room than its place grows evenly to both sides
// (it keeps its centre), so a longer translation is never cut; a caption that fits leaves the place
// as the table gives it.
//
// A drop-down list whose template height counts its open list (kOpenListHeight) is one line high
// when closed (its size hint, at least 14 units). A line is at least 2 pixels high.
//
// Threads: GUI thread only. Ownership: the dialog owns the controls (Qt parent).
#pragma once

#include "uikit/profuis_dialog.h"

#include <QRect>
#include <QWidget>

#include <initializer_list>
#include <vector>

namespace DialogKit {

enum class EKind {
    Label,      // QLabel, plain text
    Edit,       // QLineEdit
    CheckBox,   // QCheckBox
    Radio,      // QRadioButton
    Group,      // QGroupBox, its caption as title
    Button,     // QPushButton
    ComboBox,   // QComboBox, a drop-down list unless kEditable
    Line,       // QFrame, an etched horizontal line
    TextBox,    // QPlainTextEdit
    Progress,   // QProgressBar
};

// Row styles, combined with |.
enum EStyle : unsigned {
    kPlain = 0,
    kDefaultButton = 1u << 0,   // Button: the dialog's default button
    kNoAutoDefault = 1u << 1,   // Button: never the default through focus (buttons of hosted pages)
    kRightAligned = 1u << 2,    // Label: right-aligned, centred vertically
    kWordWrap = 1u << 3,        // Label: wraps its words
    kTopAligned = 1u << 11,     // Label: left-aligned at the top
    kPassword = 1u << 4,        // Edit: shows no characters
    kDigitsOnly = 1u << 5,      // Edit: only the digits 0-9 can be typed
    kVerbatim = 1u << 6,        // the caption as given, not translated ("..." stays three dots)
    kReadOnly = 1u << 7,        // TextBox: cannot be edited
    kNoWrap = 1u << 8,          // TextBox: long lines are not wrapped
    kOpenListHeight = 1u << 9,  // ComboBox: the height given counts the open list (see above)
    kEditable = 1u << 10,       // ComboBox: a text can be typed (it is not added to the list)
};

struct CControlRow {
    EKind Kind;
    int Id;                 // the control id; 0 for none
    const wchar_t* Text;    // the English caption (translated); null for none or for an edit
    QRect Units;            // the place in dialog units
    unsigned Style = kPlain;
};

// Makes the rows' controls (see the file comment); they come back in table order.
std::vector<QWidget*> BuildDialogControls(ProfuisDialogNs::CProfUISDlg& dialog, std::initializer_list<CControlRow> rows);

// Makes room for a column of labels beside a column of fields in the longer translations: the
// labels placed at `labelLeft` with `labelWidth` (dialog units) widen to their widest caption, and
// the controls that start at `fieldLeft` move right by as much. A field with another control to its
// right on the same row keeps its right edge (it narrows); any other keeps its width up to the
// right edge of the widest field. When every caption fits, nothing moves. Call it once, after
// BuildDialogControls and before anchors are set.
void FitLabelColumn(ProfuisDialogNs::CProfUISDlg& dialog, int labelLeft, int labelWidth, int fieldLeft);

// The control with that id as a T; null when there is none or it is no T.
template <class T>
T* Control(const ProfuisDialogNs::CProfUISDlg& dialog, int id)
{
    return qobject_cast<T*>(dialog.GetDlgItem(id));
}

} // namespace DialogKit
