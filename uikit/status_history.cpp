/*
 * Prefixes status lines with the local time and appends them to a combo-box history under one
 * redraw lock. Adding the item, selecting it and trimming old lines therefore end in a single
 * repaint.
 */
#include "uikit/status_history.h"

#include "uikit/qt_string.h"
#include "uikit/redraw_lock.h"

#include <QComboBox>

#include <ctime>

plib::TString StampStatusLine(const plib::TString& text)
{
    wchar_t stamp[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::wcsftime(stamp, sizeof stamp / sizeof stamp[0], L"%X: ", &local);
    return plib::TString(stamp) + text;
}

void AppendStatusLine(QComboBox* history, const plib::TString& line, int maxLines)
{
    CRedrawLock lock(history);
    history->addItem(ToQString(line));
    history->setCurrentIndex(history->count() - 1);
    while (maxLines > 0 && history->count() > maxLines)
        history->removeItem(0);
}
