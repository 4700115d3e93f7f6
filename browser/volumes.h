#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

// A drive: a mounted file system that holds user data.
struct Volume
{
    QByteArray root; // mount point, native bytes
    QString label;   // what the drive list shows
};

// Where the drive list gets its drives; tests offer fake ones.
class VolumeSource : public QObject
{
    Q_OBJECT
public:
    virtual std::vector<Volume> volumes() const = 0;

Q_SIGNALS:
    void changed(); // a file system was mounted or unmounted: volumes() may differ now
};

// The machine's mounted file systems, read from the system, and told as they come and go.
std::shared_ptr<VolumeSource> systemVolumes();

// The drives in the text of /proc/self/mountinfo: "/" first, always, then the mounts that
// can hold a user's files, by mount point. Pseudo file systems, RAM file systems, overlay
// internals and mounts in the system's own folders (/proc, /sys, /dev, /run, /var, ...)
// are left out; /run/media, where some desktops mount removable drives, is kept.
std::vector<Volume> volumesFromMountInfo(const QByteArray& text);
