#include "namedelegate.h"

#include <QHelpEvent>
#include <QListView>
#include <QToolTip>

#include <algorithm>

NameDelegate::NameDelegate(QListView* view, Look look)
    : QStyledItemDelegate(view), m_view(view), m_look(std::move(look))
{
}

int NameDelegate::indent(const QModelIndex& index) const
{
    return m_look.level ? m_look.level(index.row()) * m_view->fontMetrics().height() / 2 : 0;
}

void NameDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (m_look.open) {
        if (m_style != m_view->style()) {
            m_style = m_view->style();
            m_open = m_style->standardIcon(QStyle::SP_DirOpenIcon);
            m_closed = m_style->standardIcon(QStyle::SP_DirClosedIcon);
        }
        option->icon = m_look.open(index.row()) ? m_open : m_closed;
        option->features |= QStyleOptionViewItem::HasDecoration;
        const int side = option->fontMetrics.height();
        option->decorationSize = QSize(side, side);
    }
}

void NameDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    QStyleOptionViewItem indented = option;
    indented.rect.adjust(indent(index), 0, 0, 0);
    QStyledItemDelegate::paint(painter, indented, index);
}

QSize NameDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Every row one line high and as wide as the list: the view then measures one row only,
    // however many it holds (uniform item sizes). The height of a line depends on the style
    // and the font, not on the name, and measuring it lays the text out: it is measured once
    // for each style and font, not each time the list is filled.
    if (rowHeight() < 0) {
        m_heightStyle = m_view->style();
        m_heightFont = m_view->font();
        m_height = QStyledItemDelegate::sizeHint(option, index).height();
    }
    return {m_view->viewport()->width(), m_height};
}

int NameDelegate::rowHeight() const
{
    return m_heightStyle == m_view->style() && m_heightFont == m_view->font() ? m_height : -1;
}

bool NameDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                             const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    // The whole name, when the list shows only its beginning.
    const QSize full = QStyledItemDelegate::sizeHint(option, index);
    if (full.width() + indent(index) > view->visualRect(index).width()) {
        QToolTip::showText(event->globalPos(), index.data().toString(), view);
    } else {
        QToolTip::hideText();
    }
    return true;
}

void useNameDelegate(QListView* view, NameDelegate::Look look)
{
    view->setItemDelegate(new NameDelegate(view, std::move(look)));
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setTextElideMode(Qt::ElideRight);
    view->setResizeMode(QListView::Adjust);
    view->setUniformItemSizes(true);
}
