/*
 * Implements the text orders that grid sorting uses, and the behaviour of each cell kind. A setter
 * that changes what a cell shows calls MarkChanged, which reaches the model through the cell's row
 * only when the cell is placed. The icon and text colour live in an Extras block that is allocated
 * on first set, so a plain cell carries only a null pointer for them. The kinds override Compare
 * to order by their own value first and fall back to the text order, and override Data to add
 * their role. Clone goes through the copy constructor, which copies neither row nor column, so a
 * copy is never placed.
 */
#include "uikit/grid_cell.h"

#include "uikit/grid_model.h"
#include "uikit/qt_string.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

int CompareGridTexts(std::wstring_view a, std::wstring_view b)
{
    // Upper-cased characters decide first. For example, "abc" against "ABD" compares C with D and
    // gives -1, whatever the case.
    const std::size_t length = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const wint_t x = std::towupper(static_cast<wint_t>(a[i]));
        const wint_t y = std::towupper(static_cast<wint_t>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal folded prefixes the shorter text comes first, so "ab" sorts before "ABC".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Only texts of equal length that differ in case get here. The character codes then decide, so
    // "ABC" (capital A is the lower code) comes before "abc".
    const int exact = a.compare(b);
    return exact < 0 ? -1 : (exact > 0 ? 1 : 0);
}

int CompareGridTexts(const plib::TString& a, const plib::TString& b)
{
    // Views over the strings' own buffers, so no copy is made.
    return CompareGridTexts(std::wstring_view(a.c_str(), static_cast<std::size_t>(a.Length())),
                            std::wstring_view(b.c_str(), static_cast<std::size_t>(b.Length())));
}

int CompareGridTextsIgnoringCase(const plib::TString& a, const plib::TString& b)
{
    const int length = std::min(a.Length(), b.Length());
    for (int i = 0; i < length; ++i) {
        // Folding through lower then upper case makes two characters equal whenever either mapping
        // joins them.
        const wint_t x = std::towupper(std::towlower(static_cast<wint_t>(a[i])));
        const wint_t y = std::towupper(std::towlower(static_cast<wint_t>(b[i])));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.Length() != b.Length()) return a.Length() < b.Length() ? -1 : 1;
    // Reached only with equal lengths, so length covers both texts. The lower-case forms break the
    // tie, so texts that differ only in ASCII case compare equal.
    for (int i = 0; i < length; ++i) {
        const wint_t x = std::towlower(static_cast<wint_t>(a[i]));
        const wint_t y = std::towlower(static_cast<wint_t>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// ---- CExtGridCell -----------------------------------------------------------------------------

CExtGridCell::~CExtGridCell() = default;

// Extras are copied deeply, so changing the copy's icon or colour leaves the source untouched.
CExtGridCell::CExtGridCell(const CExtGridCell& other)
    : m_Text(other.m_Text)
    , m_Extras(other.m_Extras ? std::make_unique<Extras>(*other.m_Extras) : nullptr)
    , m_Style(other.m_Style)
    , m_Editable(other.m_Editable)
{
}

void CExtGridCell::SetText(const plib::TString& text)
{
    // An unchanged text marks nothing, so views are not refreshed for it.
    if (m_Text == text) return;
    m_Text = text;
    MarkChanged();
}

void CExtGridCell::SetText(plib::TString&& text)
{
    if (m_Text == text) return;
    m_Text = std::move(text);
    MarkChanged();
}

void CExtGridCell::ModifyStyle(DWORD add, DWORD remove)
{
    // Bits are removed before they are added, so a bit named in both ends up set. A style change
    // marks nothing changed.
    m_Style = (m_Style & ~remove) | add;
}

CExtGridCell::Extras& CExtGridCell::GetExtras()
{
    // Allocated on first write; the getters return an empty icon or an invalid colour while it is
    // absent.
    if (!m_Extras) m_Extras = std::make_unique<Extras>();
    return *m_Extras;
}

QIcon CExtGridCell::GetIcon() const
{
    return m_Extras ? m_Extras->icon : QIcon();
}

void CExtGridCell::SetIcon(const QIcon& icon)
{
    GetExtras().icon = icon;
    MarkChanged();
}

QColor CExtGridCell::GetTextColor() const
{
    return m_Extras ? m_Extras->textColor : QColor();
}

void CExtGridCell::SetTextColor(const QColor& color)
{
    GetExtras().textColor = color;
    MarkChanged();
}

int CExtGridCell::Compare(const CExtGridCell& other) const
{
    return CompareGridTexts(m_Text, other.m_Text);
}

bool CExtGridCell::OnClick(CExtGridBehaviour&, Qt::MouseButton, int)
{
    return false;
}

void CExtGridCell::OnCheckChanged() {}

void CExtGridCell::OnButtonPressed() {}

QVariant CExtGridCell::Data(int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:   // the in-place editor starts with the cell's text
        return ToQString(m_Text);
    case Qt::DecorationRole:
        // A null icon or invalid colour yields an empty QVariant, so the view's own default
        // applies.
        if (m_Extras && !m_Extras->icon.isNull()) return m_Extras->icon;
        return {};
    case Qt::ForegroundRole:
        if (m_Extras && m_Extras->textColor.isValid()) return m_Extras->textColor;
        return {};
    default:
        return {};
    }
}

void CExtGridCell::MarkChanged()
{
    // An unplaced cell (fresh clone, header) has no row and tells nobody.
    if (m_Row) m_Row->GetModel()->MarkChanged(m_Row, m_Column);
}

// ---- Kinds ------------------------------------------------------------------------------------

std::unique_ptr<CExtGridCell> CExtGridCellString::Clone() const
{
    return std::unique_ptr<CExtGridCell>(new CExtGridCellString(*this));
}

void CExtGridCellProgress::SetPosition(int position)
{
    // The max keeps std::clamp's upper bound from falling below the lower one. For example, with
    // range 0 to 100, 150 becomes 100.
    position = std::clamp(position, m_Lower, std::max(m_Lower, m_Upper));
    if (position == m_Position) return;
    m_Position = position;
    MarkChanged();
}

void CExtGridCellProgress::SetRange(int lower, int upper)
{
    m_Lower = lower;
    // An upper bound below the lower one is raised to it, so the range is never inverted.
    m_Upper = std::max(lower, upper);
    m_Position = std::clamp(m_Position, m_Lower, m_Upper);
    MarkChanged();
}

double CExtGridCellProgress::GetFraction() const
{
    // An empty range gives 0 instead of dividing by zero. With range 10 to 30 and position 20 the
    // result is 0.5.
    if (m_Upper == m_Lower) return 0.0;
    return static_cast<double>(m_Position - m_Lower) / static_cast<double>(m_Upper - m_Lower);
}

int CExtGridCellProgress::Compare(const CExtGridCell& other) const
{
    // Against another kind, or at equal shares, the text order decides.
    if (auto* progress = dynamic_cast<const CExtGridCellProgress*>(&other)) {
        const double a = GetFraction();
        const double b = progress->GetFraction();
        if (a != b) return a < b ? -1 : 1;
    }
    return CExtGridCell::Compare(other);
}

std::unique_ptr<CExtGridCell> CExtGridCellProgress::Clone() const
{
    return std::unique_ptr<CExtGridCell>(new CExtGridCellProgress(*this));
}

QVariant CExtGridCellProgress::Data(int role) const
{
    // A cell's own text replaces the percentage. The share is truncated, so 0.456 shows as "45%".
    if (role == Qt::DisplayRole && GetText().IsEmpty())
        return QString::number(static_cast<int>(GetFraction() * 100.0)) + QLatin1Char('%');
    return CExtGridCell::Data(role);
}

void CExtGridCellCheckBox::SetCheck(int check)
{
    // Any non-zero value means checked.
    check = check ? 1 : 0;
    if (check == m_Check) return;
    m_Check = check;
    MarkChanged();
}

void CExtGridCellCheckBox::ChangeCheckByUser(int check)
{
    check = check ? 1 : 0;
    // The hook fires only on a real change; SetCheck still marks the cell changed.
    if (check == m_Check) return;
    SetCheck(check);
    OnCheckChanged();
}

int CExtGridCellCheckBox::Compare(const CExtGridCell& other) const
{
    if (auto* box = dynamic_cast<const CExtGridCellCheckBox*>(&other)) {
        // Unchecked cells sort before checked ones.
        if (m_Check != box->m_Check) return m_Check < box->m_Check ? -1 : 1;
    }
    return CExtGridCell::Compare(other);
}

std::unique_ptr<CExtGridCell> CExtGridCellCheckBox::Clone() const
{
    return std::unique_ptr<CExtGridCell>(new CExtGridCellCheckBox(*this));
}

QVariant CExtGridCellCheckBox::Data(int role) const
{
    if (role == Qt::CheckStateRole) return m_Check ? Qt::Checked : Qt::Unchecked;
    return CExtGridCell::Data(role);
}

std::unique_ptr<CExtGridCell> CExtGridCellHeader::Clone() const
{
    return std::unique_ptr<CExtGridCell>(new CExtGridCellHeader(*this));
}
