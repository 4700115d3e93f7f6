#pragma once

#include <QByteArray>
#include <QListWidget>

#include <vector>

// The file list: the files of one folder whose names match "*.mid;*.kar", without regard
// to letter case. Only regular files (or links to them) are listed, none whose name begins
// with "."; names are native bytes.
class FileListBox : public QListWidget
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

private:
    void read(const QByteArray& folder);
    void display(); // shows m_names

    std::vector<QByteArray> m_suffixes; // from the pattern, lower case
    QByteArray m_path;
    std::vector<QByteArray> m_names;
};
