#pragma once

#include "filemodel.h"

#include <QByteArray>
#include <QListView>

#include <vector>

// The file list: the files of one folder whose names match "*.mid;*.kar", without regard
// to letter case. Only regular files (or links to them) are listed, none whose name begins
// with "."; names are native bytes. The entries are a FileModel's.
class FileListBox : public QListView
{
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr); // lists the working folder

    QByteArray Pattern() const { return FileModel::pattern(); }
    QByteArray Path() const;
    void setPath(const QByteArray& path); // re-reads the folder at once
    // As setPath(), from a reading of `path` already made: `files` are its regular files,
    // any name (DirListBox::files()).
    void setPath(const QByteArray& path, std::vector<QByteArray> files);
    qint16 ListCount() const;
    QByteArray List(qint16 index) const; // the name, without its folder

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    FileModel* m_model;
    int m_currentRow = -1; // the current entry, kept while the list has not the focus
};
