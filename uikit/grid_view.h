// The Qt side of the grid windows: CGridViewT puts the grid behaviour (uikit/grid_behaviour.h)
// between a Qt item view (QTableView or QTreeView) and its events, and CGridCellDelegate draws the
// cells (progress bars, grey text while disabled) and turns the in-place editor's end into the
// grid's m_onEditComplete without storing the text.
//
// GUI thread only. The view owns its model and delegate (Qt parent).
#pragma once

#include "uikit/grid_behaviour.h"
#include "uikit/grid_model.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>

class CGridCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    CGridCellDelegate(CExtGridBehaviour& grid, QObject* parent);
    // The grid is going: from now on the delegate draws plain cells and reports nothing.
    void Detach() { m_Grid = nullptr; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Reports the editor's text as accepted; the model is left alone.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    CExtGridBehaviour* m_Grid;
    // The cell being edited, and whether its text was accepted before the editor closed.
    mutable QPersistentModelIndex m_EditIndex;
    mutable bool m_Committed = false;
};

template <class View> class CGridViewT : public View, public CExtGridBehaviour {
public:
    explicit CGridViewT(QWidget* parent)
        : View(parent)
        , m_GridModel(new CGridModel(this))
    {
        View::setModel(m_GridModel);
        m_Delegate = new CGridCellDelegate(*this, this);
        View::setItemDelegate(m_Delegate);
        View::setSelectionBehavior(QAbstractItemView::SelectRows);
        View::setSelectionMode(QAbstractItemView::ExtendedSelection);
        View::setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
        View::setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        View::setTabKeyNavigation(false);
        View::setDragEnabled(false);
        View::setMouseTracking(false);
        View::setContextMenuPolicy(Qt::PreventContextMenu);
    }

    // Editors that close while the view's children go must not reach the behaviour, which is
    // gone by then.
    ~CGridViewT() override { m_Delegate->Detach(); }

protected:
    void SetUpHeader(QHeaderView* header)
    {
        header->setStretchLastSection(false);
        header->setSectionsClickable(true);
        header->setSortIndicatorShown(true);
        header->setSortIndicatorClearable(true);
        header->setSortIndicator(-1, Qt::AscendingOrder);
        header->setMinimumSectionSize(1);
        header->setContextMenuPolicy(Qt::PreventContextMenu);
        header->viewport()->installEventFilter(this);
        View::verticalScrollBar()->installEventFilter(this);
        Attach(this, header, m_GridModel);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        View::resizeEvent(event);
        OnResize();
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (OnKeyPress(event)) {
            event->accept();
            return;
        }
        View::keyPressEvent(event);
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) OnLeftPress(event);
        // A press that the cell took never reaches the view, nor does its release.
        m_PressTaken = OnCellClick(event, 1);
        if (m_PressTaken) return;
        View::mousePressEvent(event);
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        if (OnCellClick(event, 2)) return;
        View::mouseDoubleClickEvent(event);
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (OnMouseMove(event)) return;
        View::mouseMoveEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::RightButton) {
            View::mouseReleaseEvent(event);
            OnRightRelease(event);
            return;
        }
        if (event->button() == Qt::LeftButton) {
            const bool taken = m_PressTaken;
            m_PressTaken = false;
            if (OnLeftRelease(event) || taken) return;
        }
        View::mouseReleaseEvent(event);
    }

    // The keyboard's menu request (the Menu key) comes to the focused view as a context-menu event,
    // which the view's policy would drop; the mouse's requests are answered at the release.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::ContextMenu &&
            static_cast<QContextMenuEvent*>(event)->reason() != QContextMenuEvent::Mouse && OnKeyboardMenu()) {
            event->accept();
            return true;
        }
        return View::event(event);
    }

    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::ToolTip && OnToolTip(static_cast<QHelpEvent*>(event))) return true;
        return View::viewportEvent(event);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == View::verticalScrollBar()) {
            if (event->type() == QEvent::Show || event->type() == QEvent::Hide) OnVerticalBarToggled();
            return View::eventFilter(watched, event);
        }
        if (event->type() == QEvent::MouseButtonRelease && watched != View::viewport()) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::RightButton) {
                OnHeaderRightRelease(mouse);
                return true;
            }
        }
        return View::eventFilter(watched, event);
    }

    CGridModel* m_GridModel;
    CGridCellDelegate* m_Delegate;
    bool m_PressTaken = false;
};
