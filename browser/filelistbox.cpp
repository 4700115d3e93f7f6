#include "filelistbox.h"

#include "namedelegate.h"
#include "paths.h"

#include <QFocusEvent>

FileListBox::FileListBox(QWidget* parent) : QListView(parent), m_model(new FileModel(this))
{
    setModel(m_model);
    useNameDelegate(this, {});
    m_model->setPath(browser::workingFolder());
}

QByteArray FileListBox::Path() const
{
    return m_model->path();
}

void FileListBox::setPath(const QByteArray& path)
{
    m_model->setPath(path);
}

void FileListBox::setPath(const QByteArray& path, std::vector<QByteArray> files)
{
    m_model->setPath(path, std::move(files));
}

qint16 FileListBox::ListCount() const
{
    return m_model->count();
}

QByteArray FileListBox::List(qint16 index) const
{
    return m_model->name(index);
}

// A current entry tells a screen reader that it has the focus, whichever control has it: the
// list has one only while it has the focus, and finds it again when the focus comes back.
void FileListBox::focusInEvent(QFocusEvent* event)
{
    if (!currentIndex().isValid() && m_currentRow >= 0 && m_currentRow < m_model->rowCount()) {
        selectionModel()->setCurrentIndex(m_model->index(m_currentRow),
                                          QItemSelectionModel::NoUpdate);
    }
    QListView::focusInEvent(event);
}

void FileListBox::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    if (!hasFocus()) {
        m_currentRow = currentIndex().row();
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
}
