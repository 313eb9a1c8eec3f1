// Where the program's images live in its Qt resources (the files under uikit/res, which the
// kit's CMakeLists.txt builds in). The design names them by resource type and id; the id becomes
// the file name.
//   PNG resources      ":/png/<id>.png"     (the splash picture 160)
//   bitmap resources   ":/bitmap/<id>.png"  (images whose exact black is transparent)
#pragma once

#include "platform/win_types.h"

#include <QString>

QString GetPngResourcePath(UINT id);
QString GetBitmapResourcePath(UINT id);
