// The cells of the grid windows: small objects that live in a grid's model (uikit/grid_model.h)
// at a column and row and are created on demand there, by kind (CExtGridWnd2::GridCellGetOrCreate).
//
//   CExtGridCell          text, style word, optional icon and text colour, the comparison that
//                         sorting uses, cloning and the hooks for clicks and changes
//   CExtGridCellString    a text cell
//   CExtGridCellProgress  a progress bar (position in a range) with optional text, drawn by the
//                         grid's delegate
//   CExtGridCellCheckBox  a text with a check box
//   CExtGridCellHeader    a column's header: its text and its width in pixels
//
// A cell placed in a model knows its row and column; changing what it shows marks that place
// changed in the model, which tells its views once per refresh (not once per cell). A cell that is
// not placed (a fresh clone, a header cell) changes only itself.
//
// GUI thread only. The model owns every placed cell; callers hold plain pointers that stay valid
// until the cell is replaced or its row is removed.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QColor>
#include <QIcon>
#include <QVariant>
#include <Qt>

#include <memory>
#include <string_view>

class CExtGridBehaviour;
class CGridRow;

class CExtGridCell {
public:
    CExtGridCell() = default;
    virtual ~CExtGridCell();

    // The text as shown; plain text (never interpreted as markup).
    const plib::TString& GetText() const { return m_Text; }
    void SetText(const plib::TString& text);
    void SetText(plib::TString&& text);

    // A word of style bits that belongs to the owner (message rows, for example); the grid itself
    // gives meaning to none of them.
    DWORD GetStyle() const { return m_Style; }
    void ModifyStyle(DWORD add, DWORD remove = 0);

    // Optional icon in front of the text, and a text colour in place of the view's (an invalid
    // colour: the view's).
    QIcon GetIcon() const;
    void SetIcon(const QIcon& icon);
    QColor GetTextColor() const;
    void SetTextColor(const QColor& color);

    // Whether the grid's in-place editor may open on this cell (off by default). The editor never
    // stores its text: the grid reports it through m_onEditComplete.
    bool IsEditable() const { return m_Editable; }
    void SetEditable(bool editable) { m_Editable = editable; }

    // The comparison that sorting uses, in ascending sense: below zero when this cell comes
    // before `other`. The grid reverses it for a descending rule. Here: the texts, without regard
    // to case first, then with it.
    virtual int Compare(const CExtGridCell& other) const;

    // A copy of the cell's content that is not placed anywhere.
    virtual std::unique_ptr<CExtGridCell> Clone() const = 0;

    // A mouse click on the cell (count 1 for a press, 2 for a double click), before the grid's own
    // handling; true means it was handled and the grid does nothing more. Here: false.
    virtual bool OnClick(CExtGridBehaviour& grid, Qt::MouseButton button, int clickCount);

    // The check state changed through the user (check-box cells) or a cell button was pressed.
    // Here: nothing.
    virtual void OnCheckChanged();
    virtual void OnButtonPressed();

    // What a view shows for a Qt item role.
    virtual QVariant Data(int role) const;

    // Where the cell is: its row (null when it is not placed) and its column.
    CGridRow* GetRow() const { return m_Row; }
    int GetColumn() const { return m_Column; }

protected:
    CExtGridCell(const CExtGridCell& other);
    CExtGridCell& operator=(const CExtGridCell&) = delete;
    // Tells the model that what the cell shows has changed.
    void MarkChanged();

private:
    friend class CGridModel;
    struct Extras {
        QIcon icon;
        QColor textColor;
    };
    Extras& GetExtras();

    plib::TString m_Text;
    std::unique_ptr<Extras> m_Extras;
    CGridRow* m_Row = nullptr;
    int m_Column = -1;
    DWORD m_Style = 0;
    bool m_Editable = false;
};

class CExtGridCellString : public CExtGridCell {
public:
    CExtGridCellString() = default;
    std::unique_ptr<CExtGridCell> Clone() const override;

protected:
    CExtGridCellString(const CExtGridCellString&) = default;
};

class CExtGridCellProgress : public CExtGridCell {
public:
    CExtGridCellProgress() = default;

    // The position within [lower, upper]; it is kept inside the range.
    int GetPosition() const { return m_Position; }
    void SetPosition(int position);
    void SetRange(int lower, int upper);
    int GetLower() const { return m_Lower; }
    int GetUpper() const { return m_Upper; }
    // The share done, 0 to 1.
    double GetFraction() const;

    // By the share done, then by the text.
    int Compare(const CExtGridCell& other) const override;
    std::unique_ptr<CExtGridCell> Clone() const override;
    QVariant Data(int role) const override;

protected:
    CExtGridCellProgress(const CExtGridCellProgress&) = default;

private:
    int m_Lower = 0;
    int m_Upper = 100;
    int m_Position = 0;
};

class CExtGridCellCheckBox : public CExtGridCell {
public:
    CExtGridCellCheckBox() = default;

    // 0 unchecked, 1 checked.
    int GetCheck() const { return m_Check; }
    // Sets the state without telling anyone (the owner's own change).
    void SetCheck(int check);
    // The user's change: sets the state, then OnCheckChanged when it differs.
    void ChangeCheckByUser(int check);

    // By the check state, then by the text.
    int Compare(const CExtGridCell& other) const override;
    std::unique_ptr<CExtGridCell> Clone() const override;
    QVariant Data(int role) const override;

protected:
    CExtGridCellCheckBox(const CExtGridCellCheckBox&) = default;

private:
    int m_Check = 0;
};

class CExtGridCellHeader : public CExtGridCell {
public:
    CExtGridCellHeader() = default;

    // The column's width in pixels; 0 means hidden.
    int GetWidth() const { return m_Width; }
    void SetWidth(int width) { m_Width = width < 0 ? 0 : width; }

    std::unique_ptr<CExtGridCell> Clone() const override;

protected:
    CExtGridCellHeader(const CExtGridCellHeader&) = default;

private:
    int m_Width = 0;
};

// Case-blind comparison of two texts, then case-sensitive as the tie-break; no allocation.
int CompareGridTexts(const plib::TString& a, const plib::TString& b);
int CompareGridTexts(std::wstring_view a, std::wstring_view b);
// The same order as CompareGridTexts of both texts in lower case (case never breaks a tie); no
// allocation.
int CompareGridTextsIgnoringCase(const plib::TString& a, const plib::TString& b);
