#pragma once

#include "foldermodel.h"
#include "folderwatch.h"

#include <QByteArray>
#include <QListView>

#include <vector>

// The folder list: the chain of folders from the root down to the folder shown
// (indices -2, -3, ... upward, -1 the folder shown), then its immediate subfolders
// (0 to ListCount() - 1). Paths are native bytes.
//
// A single click or the arrow keys move the highlight only; a double click or Enter opens
// the highlighted entry. Names beginning with "." are not shown. For screen readers each
// entry tells its level and whether it lies above the folder shown, is that folder or one of
// its subfolders; the highlighted entry claims the focus only while the list has it. The
// entries are a FolderModel's. The list follows the folder shown as it changes on the disk
// (revisit()).
class DirListBox : public QListView
{
    Q_OBJECT
public:
    explicit DirListBox(QWidget* parent = nullptr); // shows the working folder

    QByteArray Path() const;
    // Moves the list to `path`; emits Change() before returning when the folder shown changes.
    // A folder that cannot be read is shown with no subfolders.
    void setPath(const QByteArray& path);
    // As setPath(), but a folder that cannot be opened leaves the list where it is: false.
    bool trySetPath(const QByteArray& path);
    qint16 ListCount() const;
    QByteArray List(qint16 index) const; // empty outside the entries
    qint16 ListIndex() const;
    void setListIndex(qint16 index);
    // Makes the entry highlighted the folder shown, as leaving the list does.
    void openHighlighted() { open(highlightedRow()); }
    // Checks the folder shown against the disk, as the list does by itself when the folder
    // changes: a folder gone (removed, renamed, its drive unmounted) moves the list to the
    // nearest folder above it that opens; entries that came or went are listed again. Either
    // emits Change(); nothing runs when all is as shown.
    void revisit();

    int chainLength() const { return m_model->chainLength(); } // rows above entry 0
    // The regular files of the folder shown, any name (FolderModel::files()).
    const std::vector<QByteArray>& files() const { return m_model->files(); }

Q_SIGNALS:
    void Change();
    void LostFocus();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool moveTo(const QByteArray& path, bool mustOpen);
    void showFolder();          // after a move: the folder shown highlighted, in sight and watched
    int highlightedRow() const; // -1: none
    void highlight(int row);
    void open(int row);

    FolderModel* m_model;
    FolderWatch m_watch; // the folder shown
};
