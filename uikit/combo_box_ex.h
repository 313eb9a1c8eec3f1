// CExtComboBoxEx: the path box of the file panes, a QComboBox whose items carry icons from an
// image list that the owner assigns, and which shows the full text of a truncated entry in a
// small pop-up while the mouse rests on it.
//
// Items: AddItem appends a text with an icon (the icon goes into the image list; the item data,
// Qt::UserRole, is the image index + 1; 0 means no image). An item added any other way shows no
// image but keeps the indent of one. AddHomeItem uses the house bitmap 116.
//
// The pop-up: one window for all boxes, made by the first box and deleted with the last. It
// shows the full text over the place where it is cut off: over a closed box without an edit part
// (its shown entry), over the edit part of an editable box (the edit's text), and over each line
// of the open list (another truncated line moves it there, the same line leaves it alone, a line
// that fits hides it). The boxes show it after the mouse rests 400 ms on the box or its edit part,
// and at once on a list line. It goes after 9 seconds, when the mouse leaves, or when the box is
// clicked. It never takes the focus or activates, and it lets the mouse through. Texts are plain
// text (folder paths, some from servers).
//
// Threads: GUI thread only. Ownership: the image list is the owner's and must outlive the box.
#pragma once

#include "uikit/image_list.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <QComboBox>
#include <QIcon>
#include <QTimer>

class CExtComboBoxEx : public QComboBox {
    Q_OBJECT
public:
    static constexpr UINT kHomeBitmapId = 116;

    explicit CExtComboBoxEx(QWidget* parent = nullptr);
    ~CExtComboBoxEx() override;

    // The image list of the item icons; assigned by the owner before the first AddItem.
    CImageList2* m_pImageList = nullptr;

    // Appends the text with the icon; the new item's index. Without an image list the item gets
    // no image (and an assertion line at level 5).
    int AddItem(const plib::TString& text, const QIcon& icon);
    // AddItem with the house icon (bitmap 116 through LoadBitmapAsIcon).
    int AddHomeItem(const plib::TString& text);

    void showPopup() override;

    // The shared pop-up window while any box exists, else null.
    static QWidget* GetTextPopup();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    void OnHover();
    void OnListMouseMove(const QPoint& viewportPoint);
    void StartHover();
    void EndHover();
    void GiveBlankIcons(int first, int last);

    QTimer m_HoverTimer;
    QWidget* m_HoverTarget = nullptr;    // the box or its edit part, while the mouse is on it
};
