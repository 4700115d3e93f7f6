#pragma once

#include "rowhold.h"

#include <QByteArray>
#include <QListWidget>

#include <vector>

// The file list: the files of one folder whose names match "*.mid;*.kar", without regard
// to letter case. Only regular files (or links to them) are listed, none whose name begins
// with "."; names are native bytes. While a RowHolder::Hold lives, a new listing changes the
// entries but not the rows.
class FileListBox : public QListWidget, public RowHolder
{
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr); // lists the working folder

    QByteArray Pattern() const { return "*.mid;*.kar"; }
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
    void read(const QByteArray& folder);
    void display(); // sorts m_names and shows them
    void showRows() override;
    void showRows(const QStringList& shown);

    std::vector<QByteArray> m_suffixes; // from the pattern, lower case
    QByteArray m_path;
    std::vector<QByteArray> m_names;
    int m_currentRow = -1; // the current entry, kept while the list has not the focus
};
