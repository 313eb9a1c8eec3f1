// The program's own suggestion source for an edit box: the quick connect bar's host field (the
// saved servers' addresses and URLs) and a remote file pane's path box (the folders it has
// shown). While the user types, the box offers the suggestions that begin with the typed text,
// ignoring case, in the order they were appended.
//
// Suggestions are of two kinds: texts appended (kept, each once), then texts made on demand by
// the owner's function (a pane's entries: a large folder keeps no second copy of its names as
// suggestions, and a listing that grows costs nothing per suggestion until the user types).
//
// Threads: GUI thread only. Ownership: the edit box owns its completer (Qt parent); holders keep
// a QPointer or a plain pointer that lives no longer than the box.
#pragma once

#include "base/tstring.h"

#include <QCompleter>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <functional>
#include <vector>

class QLineEdit;
class CSuggestionList;

class CCustomAutoComplete : public QCompleter {
    Q_OBJECT
public:
    // Binds a new, empty suggestion source to the edit box (replacing any completer it had).
    // A null edit gives an unbound source whose list still works; IsBound tells.
    explicit CCustomAutoComplete(QLineEdit* edit);
    ~CCustomAutoComplete() override;

    // Empties the suggestion list, so that what is appended afterwards is the whole list. (A box
    // that is given another completer deletes this one: Qt's rule for completers it parents.)
    void Reset();
    // Appends one suggestion at the end of the list; an empty text or one already listed is
    // skipped (the box offers each text once).
    void Append(const plib::TString& text);
    void Append(const QString& text);
    // Appends many at once (one change of the list, however long).
    void Append(const QStringList& texts);
    // The texts made on demand, after the appended ones: `count` of them, the i-th given by
    // `text(i)` when asked (not checked for repeats).
    // Replaces any made before; Reset drops them. `text` is called on the GUI thread while the
    // list holds it.
    void SetMadeTexts(std::function<QString(int index)> text, int count);
    // The count of made texts changes (an increase adds at the end, in one change; anything
    // else makes the list new).
    void SetMadeTextCount(int count);

    // The suggestions in order.
    std::vector<plib::TString> GetStrings() const;
    bool IsBound() const;

private:
    QPointer<QLineEdit> m_Edit;
    CSuggestionList* m_Model;
    QSet<QString> m_Known;   // the appended texts, for the duplicate test
};
