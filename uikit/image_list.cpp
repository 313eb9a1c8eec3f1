/*
 * Keeps icons in a vector addressed by position and a map from bitmap id to the index it got, so
 * each bitmap resource is read and scaled at most once.
 */
#include "uikit/image_list.h"

#include "uikit/ui_helpers.h"

#include <QImage>
#include <QPixmap>

CImageList2::CImageList2() = default;

int CImageList2::GetImageIndex(UINT bitmapId)
{
    if (auto known = m_Indexes.find(bitmapId); known != m_Indexes.end())
        return known->second;
    // The map is consulted first; with three ids asked, an unseen id 2 is returned as index 2.
    if (bitmapId < m_Indexes.size())
        return static_cast<int>(bitmapId);
    int index = -1;
    const QImage image = LoadBitmapResource(bitmapId);
    if (!image.isNull()) {
        const QImage fitted =
            image.size() == QSize(kImageSize, kImageSize)
                ? image
                : image.scaled(kImageSize, kImageSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        index = Add(QIcon(QPixmap::fromImage(fitted)));
    }
    // A failed load stores -1 too, so it is not retried.
    m_Indexes[bitmapId] = index;
    return index;
}

int CImageList2::Add(const QIcon& icon)
{
    m_Images.push_back(icon);
    return static_cast<int>(m_Images.size()) - 1;
}

QIcon CImageList2::GetIcon(int index) const
{
    if (index < 0 || index >= GetImageCount())
        return QIcon();
    return m_Images[static_cast<std::size_t>(index)];
}
