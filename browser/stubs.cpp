// Placeholders until the browser lands.
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"

// The volume source is not kept, so the box stays empty whatever that source would offer.
DriveListBox::DriveListBox(std::shared_ptr<VolumeSource>, QWidget* parent) : QComboBox(parent) {}
QByteArray DriveListBox::Drive() const { return "/"; }
void DriveListBox::setDrive(const QByteArray&) {}

DirListBox::DirListBox(QWidget* parent) : QListWidget(parent) {}
QByteArray DirListBox::Path() const { return "/"; }
void DirListBox::setPath(const QByteArray&) {}
qint16 DirListBox::ListCount() const { return 0; }
QByteArray DirListBox::List(qint16) const { return {}; }
// No entry is chosen: -1 lies outside the indices, and ListCount() is 0.
qint16 DirListBox::ListIndex() const { return -1; }
void DirListBox::setListIndex(qint16) {}

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {}
QByteArray FileListBox::Path() const { return "/"; }
void FileListBox::setPath(const QByteArray&) {}
qint16 FileListBox::ListCount() const { return 0; }
QByteArray FileListBox::List(qint16) const { return {}; }

#include "browserlinks.h"
#include "volumes.h"
// Connects nothing, so a change in one list does not reach the others.
void linkBrowser(DriveListBox*, DirListBox*, FileListBox*) {}
namespace {
struct NoVolumes : VolumeSource
{
    // Just the root, the same path that Drive() gives; nothing here emits changed().
    std::vector<Volume> volumes() const override { return {{"/", "/"}}; }
};
} // namespace
// volumes.cpp defines this function too, so a program can link only one of them.
std::shared_ptr<VolumeSource> systemVolumes() { return std::make_shared<NoVolumes>(); }
