// The properties window of local files, shown when the desktop offers no file manager that shows
// its own: for each file its name, folder, kind, size, mode, owner and modification time, read
// with lstat (a link is shown as a link).
//
// GUI thread. The window deletes itself when closed.
#pragma once

#include "base/tstring.h"

#include <QDialog>

#include <vector>

class CFilePropertiesDialog : public QDialog {
    Q_OBJECT
public:
    CFilePropertiesDialog(QWidget* parent, const std::vector<plib::TString>& paths);

    // One line per fact, as shown ("Size: 5 bytes (5 bytes)"), for each file in order.
    const std::vector<std::vector<plib::TString>>& Facts() const { return m_Facts; }

private:
    std::vector<std::vector<plib::TString>> m_Facts;
};

// Shows the window for `paths` (modeless) and returns it.
CFilePropertiesDialog* ShowFilePropertiesDialog(QWidget* parent, const std::vector<plib::TString>& paths);

// "drwxr-x--- (0750)": the kind letter, the permission bits and the octal mode.
plib::TString FormatFileMode(unsigned mode);
