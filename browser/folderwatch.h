#pragma once

#include "handles.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

// Tells when the entries of one folder change, or the folder itself goes (removed, renamed,
// its file system unmounted). Names are bytes, so any folder can be watched (which
// QFileSystemWatcher, taking paths as text, cannot do for a name that is not UTF-8). Changes
// that come in a burst, such as a folder being copied in, are told once, a moment later.
class FolderWatch : public QObject
{
    Q_OBJECT
public:
    explicit FolderWatch(QObject* parent = nullptr);
    ~FolderWatch() override;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder` instead of the one before; nothing when it is watched already.
    void watch(const QByteArray& folder);
    // Whether an entry of the folder, by its name, is in the lists now: an entry that goes and
    // was not listed (a busy folder's temporary files) changes nothing.
    using Listed = std::function<bool(const QByteArray& name)>;
    void setListed(Listed listed) { m_listed = std::move(listed); }

Q_SIGNALS:
    void changed();

private:
    void readEvents();
    bool changesLists(const struct inotify_event& event) const;

    UniqueFd m_fd; // the inotify instance
    int m_wd = -1;
    QByteArray m_folder;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_burst;
    Listed m_listed;
};
