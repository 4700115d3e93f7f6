#pragma once

#include <QByteArray>
#include <QListWidget>

// The folder list: the chain of folders from the root down to the folder shown
// (indices -2, -3, ... upward, -1 the folder shown), then its immediate subfolders
// (0 to ListCount() - 1). Paths are native bytes.
class DirListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit DirListBox(QWidget* parent = nullptr);

    QByteArray Path() const;
    // Moves the list to `path`; emits Change() before returning when the folder shown changes.
    void setPath(const QByteArray& path);
    qint16 ListCount() const;
    QByteArray List(qint16 index) const;
    qint16 ListIndex() const;
    void setListIndex(qint16 index);

Q_SIGNALS:
    void Change();
    void LostFocus();
};
