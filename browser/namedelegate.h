#pragma once

#include <QStyledItemDelegate>

#include <functional>

class QListView;

// Draws the names of the folder and file lists: never wider than the list (a long name ends
// in "…" and shows whole as a tool tip), with small icons that keep rows one line high, and
// for the folder list an indentation by level.
class NameDelegate : public QStyledItemDelegate
{
public:
    struct Look
    {
        std::function<int(int row)> level; // indentation steps; none when empty
        std::function<bool(int row)> open; // open or closed folder icon; none when empty
    };
    NameDelegate(QListView* view, Look look);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // The height of every row, once a row has been measured with the view's style and font;
    // -1 before that.
    int rowHeight() const;
    // How far the row's icon and name are moved right, in pixels.
    int indent(const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    QListView* m_view;
    Look m_look;
    // The style builds its icons anew on each call: these are made once for each style.
    mutable const QStyle* m_style = nullptr;
    mutable QIcon m_open;
    mutable QIcon m_closed;
    // The height of a row, for this style and font.
    mutable const QStyle* m_heightStyle = nullptr;
    mutable QFont m_heightFont;
    mutable int m_height = -1;
};

// Sets up `view` for names drawn by a NameDelegate: rows of one size, no horizontal
// scrolling, layout again when the width changes.
void useNameDelegate(QListView* view, NameDelegate::Look look);
