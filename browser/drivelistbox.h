#pragma once

#include <QByteArray>
#include <QComboBox>

#include <memory>
#include <vector>

#include "volumes.h"

// The drive list: the machine's mounted file systems that hold user data, following mounts
// and unmounts as they happen. Each drive keeps its current folder: the last folder shown on
// it, at first its root (or the working folder, for the drive that holds it). The selection
// never moves by itself: the drive selected stays listed, even unmounted, until another is
// chosen.
class DriveListBox : public QComboBox
{
    Q_OBJECT
public:
    // `volumes` null: the machine's own mounted file systems.
    explicit DriveListBox(std::shared_ptr<VolumeSource> volumes = nullptr,
                          QWidget* parent = nullptr);

    // The current folder of the selected drive, which the folder list accepts as a path. When
    // that folder no longer opens, its nearest parent on the drive that does; at worst the
    // drive's root. Empty when the drive is no longer mounted.
    QByteArray Drive() const;
    // Selects the drive on which `path` lies; emits Change() when the selection changes.
    void setDrive(const QByteArray& path);

    // Remembers `folder` as the current folder of the drive on which it lies.
    void setCurrentFolder(const QByteArray& folder);
    // The mount point of the selected drive; empty when there is no drive at all.
    QByteArray root() const;

    void showPopup() override; // reads the drives again
    void hidePopup() override;

Q_SIGNALS:
    void Change();
    // A file system was mounted or unmounted (whether or not it is a drive of the list).
    void mountsChanged();

private:
    struct Entry
    {
        Volume volume;
        QByteArray current;
    };

    std::vector<Entry> readDrives() const;     // from the source, keeping known current folders
    void refresh();                            // the drives as mounted now, and the one selected
    int driveOf(const QByteArray& path) const; // -1 when no drive holds it
    void select(int index);
    void fill(std::vector<Entry> drives, int selected);

    std::shared_ptr<VolumeSource> m_source;
    std::vector<Entry> m_drives;
    int m_selected = -1;
    bool m_stale = false; // mounts changed while the list was open
};
