/*
 * Each id becomes the file name, so 160 gives ":/png/160.png".
 */
#include "uikit/kit_resources.h"

QString GetPngResourcePath(UINT id)
{
    return QStringLiteral(":/png/%1.png").arg(id);
}

QString GetBitmapResourcePath(UINT id)
{
    return QStringLiteral(":/bitmap/%1.png").arg(id);
}
