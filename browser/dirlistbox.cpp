#include "dirlistbox.h"

#include "paths.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyledItemDelegate>

#include <algorithm>
#include <limits>

namespace {

constexpr size_t MaxEntries = std::numeric_limits<qint16>::max(); // indices are 16-bit

// Draws the chain indented one step a level, open folders above, closed ones below.
class FolderDelegate : public QStyledItemDelegate
{
public:
    explicit FolderDelegate(DirListBox* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem indented = option;
        indented.rect.adjust(indent(index), 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(indent(index), 0);
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The style builds its icons anew on each call: these are made once for each style.
        if (m_style != m_list->style()) {
            m_style = m_list->style();
            m_open = m_style->standardIcon(QStyle::SP_DirOpenIcon);
            m_closed = m_style->standardIcon(QStyle::SP_DirClosedIcon);
        }
        option->icon = index.row() < m_list->chainLength() ? m_open : m_closed;
        option->features |= QStyleOptionViewItem::HasDecoration;
    }

private:
    int indent(const QModelIndex& index) const
    {
        return std::min(index.row(), m_list->chainLength()) * m_list->fontMetrics().height() / 2;
    }

    DirListBox* m_list;
    mutable const QStyle* m_style = nullptr;
    mutable QIcon m_open;
    mutable QIcon m_closed;
};

} // namespace

DirListBox::DirListBox(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new FolderDelegate(this));
    const QByteArray cwd = browser::workingFolder();
    std::vector<QByteArray> names;
    browser::readSubfolders(cwd, names);
    display(cwd, std::move(names)); // at start, without Change
}

QByteArray DirListBox::Path() const
{
    return m_path;
}

void DirListBox::setPath(const QByteArray& path)
{
    moveTo(path, false);
}

bool DirListBox::trySetPath(const QByteArray& path)
{
    return moveTo(path, true);
}

bool DirListBox::moveTo(const QByteArray& path, bool mustOpen)
{
    const QByteArray target = browser::normalisePath(path);
    if (target.isEmpty()) {
        return false;
    }
    if (target == m_path) {
        return true; // the folder already shown: nothing runs
    }
    std::vector<QByteArray> names;
    if (!browser::readSubfolders(target, names) && mustOpen) {
        return false;
    }
    display(target, std::move(names));
    Q_EMIT Change();
    return true;
}

void DirListBox::display(QByteArray path, std::vector<QByteArray> names)
{
    m_path = std::move(path);
    m_chain.clear();
    QStringList rows;
    m_chain.push_back("/");
    rows.push_back(QStringLiteral("/"));
    for (qsizetype from = 1; m_path != "/";) {
        const qsizetype slash = m_path.indexOf('/', from);
        const QByteArray folder = slash < 0 ? m_path : m_path.left(slash);
        rows.push_back(browser::displayName(folder.mid(from)));
        m_chain.push_back(folder);
        if (slash < 0) {
            break;
        }
        from = slash + 1;
    }

    QStringList shown = browser::sortForDisplay(names);
    if (names.size() > MaxEntries) {
        names.resize(MaxEntries);
        shown.resize(static_cast<qsizetype>(MaxEntries));
    }
    rows += shown;
    m_subfolders.clear();
    m_subfolders.reserve(names.size());
    for (const QByteArray& name : names) {
        m_subfolders.push_back(browser::joinPath(m_path, name));
    }

    // One insertion for all rows: no repaint per entry.
    clear();
    addItems(rows);
    setCurrentRow(chainLength() - 1);
}

qint16 DirListBox::ListCount() const
{
    return static_cast<qint16>(m_subfolders.size());
}

QByteArray DirListBox::List(qint16 index) const
{
    if (index >= 0) {
        return index < ListCount() ? m_subfolders[static_cast<size_t>(index)] : QByteArray();
    }
    const int row = chainLength() + index;
    return row >= 0 ? m_chain[static_cast<size_t>(row)] : QByteArray();
}

qint16 DirListBox::ListIndex() const
{
    const int row = currentRow();
    return static_cast<qint16>(row < 0 ? -1 : row - chainLength());
}

void DirListBox::setListIndex(qint16 index)
{
    if (index >= -chainLength() && index < ListCount()) {
        setCurrentRow(chainLength() + index);
    }
}

void DirListBox::open(int row)
{
    if (row >= 0 && row < count()) {
        setPath(List(static_cast<qint16>(row - chainLength())));
    }
}

void DirListBox::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    // The focus moving to another control, not the window losing activation or a menu opening.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) {
        Q_EMIT LostFocus();
    }
}

void DirListBox::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        open(currentRow());
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void DirListBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    QListWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid()) {
            open(index.row());
        }
    }
}
