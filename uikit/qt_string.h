// Text between plib::TString and Qt's QString, for the UI folders.
//
// TString holds one wchar_t per code point (UTF-32 on Linux); QString holds UTF-16. Both
// conversions are lossless: characters above U+FFFF become surrogate pairs and join again, and
// the U+DC80..U+DCFF characters that stand for undecodable bytes of a server name survive as
// they are. Pure functions, any thread.
#pragma once

#include "base/tstring.h"

#include <QString>

QString ToQString(const plib::TString& text);
plib::TString FromQString(const QString& text);
