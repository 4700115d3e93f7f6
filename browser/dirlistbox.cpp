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

DirListBox::DirListBox(QWidget* parent) : QListWidget(parent)
{
    // The chain indented a step a level under open folders, the subfolders one step further.
    useNameDelegate(this, {[this](int row) {
                               const int flat = std::max(0, chainLength() - IndentedLevels);
                               return std::max(0, std::min(row, chainLength()) - flat);
                           },
                           [this](int row) { return row < chainLength(); }});
    connect(&m_watch, &FolderWatch::changed, this, &DirListBox::revisit);
    const QByteArray cwd = browser::workingFolder();
    std::vector<QByteArray> names;
    browser::readEntries(cwd, names, m_files);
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
    std::vector<QByteArray> files;
    if (!browser::readEntries(target, names, files) && mustOpen) {
        return false;
    }
    m_files = std::move(files);
    display(target, std::move(names));
    Q_EMIT Change();
    return true;
}

void DirListBox::revisit()
{
    if (!browser::canOpen(m_path)) {
        QByteArray above = m_path;
        while (above != "/" && !browser::canOpen(above)) {
            above.truncate(std::max<qsizetype>(1, above.lastIndexOf('/')));
        }
        setPath(above);
        return;
    }
    std::vector<QByteArray> names;
    std::vector<QByteArray> files;
    browser::readEntries(m_path, names, files);
    browser::sortForList(names, false);
    const qsizetype from = m_path == "/" ? 1 : m_path.size() + 1;
    const bool same = files == m_files && names.size() == m_subfolders.size() &&
                      std::equal(names.begin(), names.end(), m_subfolders.begin(),
                                 [from](const QByteArray& name, const QByteArray& subfolder) {
                                     return subfolder.mid(from) == name;
                                 });
    m_watch.watch(m_path); // again, if the folder went and came back
    if (same) {
        return;
    }
    // The highlight stays on the entry it was on, while that is listed.
    const QByteArray highlighted = List(ListIndex());
    m_files = std::move(files);
    display(m_path, std::move(names));
    for (qint16 i = qint16(-chainLength()); i < ListCount(); ++i) {
        if (List(i) == highlighted) {
            setListIndex(i);
        }
    }
    Q_EMIT Change();
}

void DirListBox::display(QByteArray path, std::vector<QByteArray> names)
{
    m_path = std::move(path);
    m_chain.clear();
    m_chain.push_back("/");
    for (qsizetype slash = m_path.indexOf('/', 1); m_path != "/";
         slash = m_path.indexOf('/', slash + 1)) {
        if (slash < 0) {
            m_chain.push_back(m_path);
            break;
        }
        m_chain.push_back(m_path.left(slash));
    }

    // The names of rows not built now are not decoded for them.
    const bool held = rowsHeld();
    QStringList shown = browser::sortForList(names, !held);
    m_subfolders.clear();
    m_subfolders.reserve(names.size());
    for (const QByteArray& name : names) {
        m_subfolders.push_back(browser::joinPath(m_path, name));
    }
    if (!held) {
        showRows(shown);
    }
}

void DirListBox::showRows()
{
    const qsizetype from = m_path == "/" ? 1 : m_path.size() + 1;
    std::vector<QByteArray> names;
    names.reserve(m_subfolders.size());
    for (const QByteArray& subfolder : m_subfolders) {
        names.push_back(subfolder.mid(from));
    }
    showRows(browser::shownNames(names));
}

void DirListBox::showRows(const QStringList& subfolders)
{
    QStringList rows;
    rows.reserve(static_cast<qsizetype>(m_chain.size()) + subfolders.size());
    rows.push_back(QStringLiteral("/"));
    for (size_t level = 1; level < m_chain.size(); ++level) {
        const QByteArray& folder = m_chain[level];
        rows.push_back(browser::displayName(folder.mid(folder.lastIndexOf('/') + 1)));
    }
    rows += subfolders;

    // One insertion for all rows: no repaint per entry.
    clear();
    addItems(rows);
    describeLevels();
    m_watch.watch(m_path);
    highlight(chainLength() - 1);
    // The folder shown as high as the list allows, so that its subfolders are in sight. When
    // every row is in sight already the list cannot scroll, and scrolling would only lay it
    // out now (for each folder that a scan passes through) instead of when it is next drawn.
    const int rowHeight = static_cast<const NameDelegate*>(itemDelegate())->rowHeight();
    if (rowHeight <= 0 || (count() + 1) * rowHeight > viewport()->height()) {
        scrollToItem(item(chainLength() - 1), QAbstractItemView::PositionAtTop);
    }
}

void DirListBox::describeLevels()
{
    // On screen the indentation and the icons tell the chain from the subfolders; a screen
    // reader hears it from each entry's description. The subfolders share one text.
    const int chain = chainLength();
    for (int row = 0; row < chain - 1; ++row) {
        item(row)->setData(Qt::AccessibleDescriptionRole,
                           QStringLiteral("Level %1, folder above").arg(row + 1));
    }
    item(chain - 1)->setData(Qt::AccessibleDescriptionRole,
                             QStringLiteral("Level %1, folder shown").arg(chain));
    const QString subfolder = QStringLiteral("Level %1, subfolder").arg(chain + 1);
    for (int row = chain; row < count(); ++row) {
        item(row)->setData(Qt::AccessibleDescriptionRole, subfolder);
    }
}

int DirListBox::highlightedRow() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void DirListBox::highlight(int row)
{
    setCurrentRow(row);
    if (!hasFocus()) {
        // The highlight stays, but without a current entry, which would tell a screen reader
        // that the entry has the focus that another control has.
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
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
    if (row >= 0 && row < count()) {
        setPath(List(static_cast<qint16>(row - chainLength())));
    }
}

void DirListBox::focusInEvent(QFocusEvent* event)
{
    // The entry highlighted becomes the current one again, where the keys go on from.
    const int row = highlightedRow();
    if (row >= 0 && !currentIndex().isValid()) {
        selectionModel()->setCurrentIndex(model()->index(row, 0), QItemSelectionModel::NoUpdate);
    }
    QListWidget::focusInEvent(event);
}

void DirListBox::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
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
