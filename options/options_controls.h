// What the options pages add to the UI kit's controls (uikit/dialog_controls.h, which builds their
// tables): the up-down arrows beside a number box, the number in an edit, path completion.
//
// CUpDownCtrl is the small pair of arrow buttons beside a number box: it steps its buddy edit's
// number by one within its range. What the edit holds is the user's: a typed number outside the
// range stays as typed until the page checks it.
//
// Threads: GUI thread only. Ownership: the page owns its controls (Qt parent).
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QToolButton>
#include <QWidget>

class CUpDownCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CUpDownCtrl(QWidget* parent = nullptr);

    void SetBuddy(QLineEdit* edit) { m_Buddy = edit; }
    QLineEdit* GetBuddy() const { return m_Buddy; }
    void SetRange(int lower, int upper);
    int GetLower() const { return m_Lower; }
    int GetUpper() const { return m_Upper; }

    // One step up (+1) or down (-1): the buddy's number (an empty or non-numeric text counts as
    // the lower bound), brought into the range, then moved by the step within the range.
    void Step(int direction);

private:
    QToolButton* m_Up;
    QToolButton* m_Down;
    QPointer<QLineEdit> m_Buddy;
    int m_Lower = 0;
    int m_Upper = 100;
};

// The number in an edit's text (decimal, blanks around it allowed); `fallback` for an empty or
// non-numeric text. Values beyond the int range are clamped to it.
long long ReadEditNumber(const QLineEdit* edit, long long fallback);

// An up-down control with its buddy and range.
CUpDownCtrl* MakeOptionsUpDown(ProfuisDialogNs::CChildDialog* dialog, const QRect& dialogUnits, int id,
                               QLineEdit* buddy, int lower, int upper);

// The page's size from its template's size in dialog units.
void ResizeToTemplate(ProfuisDialogNs::CChildDialog* dialog, int widthUnits, int heightUnits);

// Completes file-system paths in the edit as it is typed (folders and files under the typed
// folder), the counterpart of the shell's path autocompletion.
void EnablePathCompletion(QLineEdit* edit);
