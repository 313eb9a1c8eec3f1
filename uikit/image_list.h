// CImageList2: the 16 x 16 images of a tree or combo box, loaded from the program's bitmap
// resources on first use.
//
// GetImageIndex turns a bitmap resource id into an image index: an id loaded before answers its
// index; an id below the number of ids asked for so far is taken as an image index itself (the
// callers pass small indexes and resource ids through one parameter); any other id is loaded once
// from the program's bitmaps (kit_resources.h), black made transparent and the picture fitted
// into 16 x 16, and its index kept - also -1 when there is no such bitmap, so a missing bitmap is
// never looked for again.
//
// Threads: GUI thread only. Copies share nothing.
#pragma once

#include "platform/win_types.h"

#include <QIcon>

#include <map>
#include <vector>

class CImageList2 {
public:
    static constexpr int kImageSize = 16;

    CImageList2();

    // The image index of a bitmap resource id, or -1 (see above).
    int GetImageIndex(UINT bitmapId);
    // Appends an icon; its index.
    int Add(const QIcon& icon);
    // The image at `index`; a null icon for an index outside the list.
    QIcon GetIcon(int index) const;
    // The number of images in the list.
    int GetImageCount() const { return static_cast<int>(m_Images.size()); }

private:
    std::map<UINT, int> m_Indexes;   // bitmap id -> image index (-1: could not be loaded)
    std::vector<QIcon> m_Images;
};
