/*
 * Feeds a QCompleter from a flat list model that holds appended texts followed by a count of texts
 * produced on request by a callback. CCustomAutoComplete drops empty and repeated texts through
 * m_Known before they reach CSuggestionList. The list reports each change either as rows inserted
 * at the end or as a full reset, so an open popup only has to rebuild when rows vanish or move.
 * Reset clears the model and m_Known together; if they fell out of step, a text missing from the
 * list would still be refused as a duplicate.
 */
#include "uikit/custom_auto_complete.h"

#include "uikit/qt_string.h"

#include <QAbstractListModel>
#include <QLineEdit>

#include <algorithm>
#include <utility>

// The list behind the completer: the appended texts, then the made ones.
class CSuggestionList : public QAbstractListModel {
public:
    explicit CSuggestionList(QObject* parent) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        // A valid parent is a row, and rows have no children, which keeps the model flat.
        return parent.isValid() ? 0 : static_cast<int>(m_Texts.size()) + m_MadeCount;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // QCompleter matches and shows through these two roles, so every other role is empty.
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
            return {};
        return Text(index.row());
    }
    QString Text(int row) const
    {
        if (row < 0)
            return {};
        if (row < m_Texts.size())
            return m_Texts[row];
        // Made rows are numbered from zero after the appended ones: with 3 appended and 2 made,
        // row 4 becomes made index 1.
        row -= static_cast<int>(m_Texts.size());
        // A made row without a function reads as an empty string.
        return row < m_MadeCount && m_Make ? m_Make(row) : QString();
    }

    void Clear()
    {
        beginResetModel();
        m_Texts.clear();
        m_Make = nullptr;
        m_MadeCount = 0;
        endResetModel();
    }
    void Append(const QStringList& texts)
    {
        // Made rows would sit after the insertion point, so the model is reset instead of
        // reporting an insertion.
        if (m_MadeCount > 0) {
            // Appended texts come before the made ones.
            beginResetModel();
            m_Texts += texts;
            endResetModel();
            return;
        }
        // Appending 3 texts to 2 gives rows 2 to 4; the caller never passes an empty list, so the
        // last row is never before the first.
        const int first = static_cast<int>(m_Texts.size());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(texts.size()) - 1);
        m_Texts += texts;
        endInsertRows();
    }
    void SetMade(std::function<QString(int)> make, int count)
    {
        beginResetModel();
        m_Make = std::move(make);
        // A negative count clamps to zero.
        m_MadeCount = std::max(count, 0);
        endResetModel();
    }
    void SetMadeCount(int count)
    {
        // Without a function the count is forced to 0, so calling this before SetMadeTexts changes
        // nothing.
        count = m_Make ? std::max(count, 0) : 0;
        if (count == m_MadeCount)
            return;
        // Shrinking is reported as a reset rather than as removed rows.
        if (count < m_MadeCount) {
            beginResetModel();
            m_MadeCount = count;
            endResetModel();
            return;
        }
        // With 3 appended and 2 made, raising the count to 5 inserts rows 5 to 7.
        const int first = static_cast<int>(m_Texts.size()) + m_MadeCount;
        beginInsertRows(QModelIndex(), first, first + count - m_MadeCount - 1);
        m_MadeCount = count;
        endInsertRows();
    }

private:
    QStringList m_Texts;
    std::function<QString(int)> m_Make;
    int m_MadeCount = 0;
};

CCustomAutoComplete::CCustomAutoComplete(QLineEdit* edit)
    : QCompleter(edit), m_Edit(edit), m_Model(new CSuggestionList(this))
{
    // The model is parented to this completer and goes with it.
    setModel(m_Model);
    setCaseSensitivity(Qt::CaseInsensitive);
    setCompletionMode(QCompleter::PopupCompletion);
    // Unsorted: the completer scans rows in model order, which keeps suggestions in append order.
    setModelSorting(QCompleter::UnsortedModel);
    // The edit takes this completer in place of any it had; a null edit leaves the source unbound.
    if (edit)
        edit->setCompleter(this);
}

CCustomAutoComplete::~CCustomAutoComplete() = default;

void CCustomAutoComplete::Reset()
{
    m_Model->Clear();
    // Clearing m_Known lets texts appended before the reset be appended again.
    m_Known.clear();
}

void CCustomAutoComplete::Append(const plib::TString& text)
{
    Append(ToQString(text));
}

void CCustomAutoComplete::Append(const QString& text)
{
    Append(QStringList{text});
}

void CCustomAutoComplete::Append(const QStringList& texts)
{
    QStringList added;
    for (const QString& text : texts) {
        // m_Known is updated inside the loop, so a text repeated within one call is added only
        // once.
        if (text.isEmpty() || m_Known.contains(text))
            continue;
        m_Known.insert(text);
        added << text;
    }
    if (added.isEmpty())
        return;
    // All new texts go to the model in one call, so the list changes once.
    m_Model->Append(added);
}

void CCustomAutoComplete::SetMadeTexts(std::function<QString(int index)> text, int count)
{
    m_Model->SetMade(std::move(text), count);
}

void CCustomAutoComplete::SetMadeTextCount(int count)
{
    m_Model->SetMadeCount(count);
}

std::vector<plib::TString> CCustomAutoComplete::GetStrings() const
{
    std::vector<plib::TString> strings;
    // The rows include the made ones, so this calls the owner's function for each of them; empty
    // results are left out.
    for (int row = 0; row < m_Model->rowCount(); ++row)
        if (QString text = m_Model->Text(row); !text.isEmpty())
            strings.push_back(FromQString(text));
    return strings;
}

bool CCustomAutoComplete::IsBound() const
{
    // m_Edit turns null once the edit is deleted, and the completer() test fails once the edit has
    // been given another completer.
    return m_Edit && m_Edit->completer() == this;
}
