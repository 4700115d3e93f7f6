#pragma once

#include <QByteArray>
#include <QListWidget>

// The file list: the files of one folder whose names match "*.mid;*.kar".
class FileListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);

    QByteArray Pattern() const { return "*.mid;*.kar"; }
    QByteArray Path() const;
    void setPath(const QByteArray& path); // re-reads the folder at once
    qint16 ListCount() const;
    QByteArray List(qint16 index) const; // the name, without its folder
};
