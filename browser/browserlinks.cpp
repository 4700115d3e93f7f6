#include "browserlinks.h"

#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"

// Every connection is direct, so a handler runs nested inside the assignment that set it
// off. Each has the list it changes as context, and its sender is the other list it uses:
// it cannot run once either is gone.
void linkBrowser(DriveListBox* drvList, DirListBox* dirList, FileListBox* filList)
{
    // A new drive: the folder list moves to its current folder. A drive that cannot be read
    // puts the drive list back on the drive of the folder still shown; when that changes the
    // selection, this runs once more inside setDrive(), and there the fallback stops: the
    // drive it would select is already selected.
    QObject::connect(
        drvList, &DriveListBox::Change, dirList,
        [drvList, dirList] {
            if (!dirList->trySetPath(drvList->Drive())) {
                drvList->setDrive(dirList->Path());
            }
        },
        Qt::DirectConnection);

    // The drive list's own bookkeeping: the drive of a folder shown keeps it as its current folder.
    QObject::connect(
        dirList, &DirListBox::Change, drvList,
        [drvList, dirList] { drvList->setCurrentFolder(dirList->Path()); }, Qt::DirectConnection);

    // A new folder shown: the file list lists it, from the folder list's reading of it, so
    // that each folder is read once.
    QObject::connect(
        dirList, &DirListBox::Change, filList,
        [dirList, filList] { filList->setPath(dirList->Path(), dirList->files()); },
        Qt::DirectConnection);

    // A mount that comes or goes may take the folder shown with it, or cover it.
    QObject::connect(drvList, &DriveListBox::mountsChanged, dirList, &DirListBox::revisit,
                     Qt::DirectConnection);

    // Leaving the folder list opens the entry highlighted; on the folder shown, nothing runs.
    QObject::connect(
        dirList, &DirListBox::LostFocus, dirList, [dirList] { dirList->openHighlighted(); },
        Qt::DirectConnection);
}
