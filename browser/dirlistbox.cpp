#include "dirlistbox.h"

#include "namedelegate.h"
#include "paths.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

// Levels of the chain that are indented, counting the subfolders': deeper down, the folders
// at the top are shown flat, and the names below keep room enough to be read.
constexpr int IndentedLevels = 8;

DirListBox::DirListBox(QWidget* parent) : QListView(parent), m_model(new FolderModel(this))
{
    setModel(m_model);
    // The chain indented a step a level under open folders, the subfolders one step further.
    useNameDelegate(this, {[this](int row) {
                               const int flat = std::max(0, chainLength() - IndentedLevels);
                               return std::max(0, std::min(row, chainLength()) - flat);
                           },
                           [this](int row) { return row < chainLength(); }});
    connect(&m_watch, &FolderWatch::changed, this, &DirListBox::revisit);
    m_watch.setListed([this](const QByteArray& name) {
        const QByteArray path = browser::joinPath(Path(), name);
        for (qint16 i = 0; i < m_model->subfolderCount(); ++i) {
            if (m_model->entry(i) == path) {
                return true;
            }
        }
        return false;
    });
    showFolder(); // at start, without Change
}

QByteArray DirListBox::Path() const
{
    return m_model->path();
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
    switch (m_model->moveTo(path, mustOpen)) {
    case FolderModel::Move::Refused:
        return false;
    case FolderModel::Move::Same:
        return true; // the folder already shown: nothing runs
    case FolderModel::Move::Moved:
        break;
    }
    showFolder();
    Q_EMIT Change();
    return true;
}

void DirListBox::revisit()
{
    const QByteArray shown = Path();
    const QByteArray highlighted = List(ListIndex());
    const bool changed = m_model->revisit();
    m_watch.watch(Path()); // again, if the folder went and came back
    if (!changed) {
        return;
    }
    showFolder();
    // The highlight stays on the entry it was on, while that is listed.
    if (Path() == shown) {
        for (qint16 i = qint16(-chainLength()); i < ListCount(); ++i) {
            if (List(i) == highlighted) {
                setListIndex(i);
            }
        }
    }
    Q_EMIT Change();
}

void DirListBox::showFolder()
{
    m_watch.watch(Path());
    highlight(chainLength() - 1);
    // The folder shown as high as the list allows, so that its subfolders are in sight. When
    // every row is in sight already the list cannot scroll, and scrolling would only lay it
    // out now (for each folder that a scan passes through) instead of when it is next drawn.
    const int rowHeight = static_cast<const NameDelegate*>(itemDelegate())->rowHeight();
    if (rowHeight <= 0 || (m_model->rowCount() + 1) * rowHeight > viewport()->height()) {
        scrollTo(m_model->index(chainLength() - 1), QAbstractItemView::PositionAtTop);
    }
}

int DirListBox::highlightedRow() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void DirListBox::highlight(int row)
{
    selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
    if (!hasFocus()) {
        // The highlight stays, but without a current entry, which would tell a screen reader
        // that the entry has the focus that another control has.
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
}

qint16 DirListBox::ListCount() const
{
    return m_model->subfolderCount();
}

QByteArray DirListBox::List(qint16 index) const
{
    return m_model->entry(index);
}

qint16 DirListBox::ListIndex() const
{
    const int row = highlightedRow();
    return static_cast<qint16>(row < 0 ? -1 : row - chainLength());
}

void DirListBox::setListIndex(qint16 index)
{
    if (index >= -chainLength() && index < ListCount()) {
        highlight(chainLength() + index);
    }
}

void DirListBox::open(int row)
{
    if (row >= 0 && row < m_model->rowCount()) {
        setPath(List(static_cast<qint16>(row - chainLength())));
    }
}

void DirListBox::focusInEvent(QFocusEvent* event)
{
    // The entry highlighted becomes the current one again, where the keys go on from.
    const int row = highlightedRow();
    if (row >= 0 && !currentIndex().isValid()) {
        selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::NoUpdate);
    }
    QListView::focusInEvent(event);
}

void DirListBox::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    // The focus moving to another control, not the window losing activation or a menu opening.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) {
        Q_EMIT LostFocus();
    }
    if (!hasFocus()) {
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
}

void DirListBox::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        open(highlightedRow());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void DirListBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    QListView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid()) {
            open(index.row());
        }
    }
}
