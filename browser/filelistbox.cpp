#include "filelistbox.h"

#include "namedelegate.h"
#include "paths.h"

#include <QFocusEvent>

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent)
{
    useNameDelegate(this, {});
    // "*.mid;*.kar": each part is "*" and a suffix.
    for (const QByteArray& part : Pattern().split(';')) {
        if (part.startsWith('*') && part.size() > 1) {
            m_suffixes.push_back(part.mid(1).toLower());
        }
    }
    read(browser::workingFolder());
}

QByteArray FileListBox::Path() const
{
    return m_path;
}

void FileListBox::setPath(const QByteArray& path)
{
    const QByteArray folder = browser::normalisePath(path);
    if (!folder.isEmpty()) {
        read(folder);
    }
}

void FileListBox::setPath(const QByteArray& path, std::vector<QByteArray> files)
{
    const QByteArray folder = browser::normalisePath(path);
    if (!folder.isEmpty()) {
        m_path = folder;
        m_names = std::move(files);
        browser::keepMatching(m_names, m_suffixes);
        display();
    }
}

void FileListBox::read(const QByteArray& folder)
{
    m_path = folder;
    browser::readFiles(folder, m_suffixes, m_names); // a folder that cannot be read: no files
    display();
}

void FileListBox::display()
{
    // The names of rows not built now are not decoded for them.
    const bool held = rowsHeld();
    const QStringList shown = browser::sortForList(m_names, !held);
    if (!held) {
        showRows(shown);
    }
}

void FileListBox::showRows()
{
    showRows(browser::shownNames(m_names));
}

void FileListBox::showRows(const QStringList& shown)
{
    clear();
    addItems(shown); // one insertion: no repaint per entry
}

qint16 FileListBox::ListCount() const
{
    return static_cast<qint16>(m_names.size());
}

QByteArray FileListBox::List(qint16 index) const
{
    return index >= 0 && index < ListCount() ? m_names[static_cast<size_t>(index)] : QByteArray();
}

// A current entry tells a screen reader that it has the focus, whichever control has it: the
// list has one only while it has the focus, and finds it again when the focus comes back.
void FileListBox::focusInEvent(QFocusEvent* event)
{
    if (!currentIndex().isValid() && m_currentRow >= 0 && m_currentRow < count()) {
        selectionModel()->setCurrentIndex(model()->index(m_currentRow, 0),
                                          QItemSelectionModel::NoUpdate);
    }
    QListWidget::focusInEvent(event);
}

void FileListBox::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    if (!hasFocus()) {
        m_currentRow = currentRow();
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
}
