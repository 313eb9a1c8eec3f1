#include "uikit/custom_auto_complete.h"

#include "uikit/qt_string.h"

#include <QLineEdit>

CCustomAutoComplete::CCustomAutoComplete(QLineEdit* edit)
    : QCompleter(edit), m_Edit(edit), m_Model(new QStringListModel(this))
{
    setModel(m_Model);
    setCaseSensitivity(Qt::CaseInsensitive);
    setCompletionMode(QCompleter::PopupCompletion);
    setModelSorting(QCompleter::UnsortedModel);
    if (edit)
        edit->setCompleter(this);
}

CCustomAutoComplete::~CCustomAutoComplete() = default;

void CCustomAutoComplete::Reset()
{
    m_Model->setStringList({});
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
        if (text.isEmpty() || m_Known.contains(text))
            continue;
        m_Known.insert(text);
        added << text;
    }
    if (added.isEmpty())
        return;
    m_Model->setStringList(m_Model->stringList() + added);
}

std::vector<plib::TString> CCustomAutoComplete::GetStrings() const
{
    std::vector<plib::TString> strings;
    for (const QString& text : m_Model->stringList())
        strings.push_back(FromQString(text));
    return strings;
}

bool CCustomAutoComplete::IsBound() const
{
    return m_Edit && m_Edit->completer() == this;
}
