#include "folderwatch.h"

#include "logging.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Entries coming and going, and the folder itself going; the kernel adds its unmounting.
constexpr uint32_t Events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                            IN_MOVE_SELF | IN_ONLYDIR;
// How long a burst of changes is gathered before it is told.
constexpr int BurstMs = 150;

} // namespace

FolderWatch::FolderWatch(QObject* parent) : QObject(parent)
{
    m_burst.setSingleShot(true);
    m_burst.setInterval(BurstMs);
    connect(&m_burst, &QTimer::timeout, this, &FolderWatch::changed);
    // Without an event loop in this thread nothing could tell of it; without inotify (no
    // instance left for this user) the lists still follow the mounts.
    if (QAbstractEventDispatcher::instance() == nullptr) {
        return;
    }
    m_fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_fd.isValid()) {
        const int error = errno;
        qCDebug(lcBrowser, "cannot watch the folder shown: %s", std::strerror(error));
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &FolderWatch::readEvents);
}

FolderWatch::~FolderWatch()
{
    m_notifier.reset(); // before its file goes
}

void FolderWatch::watch(const QByteArray& folder)
{
    if (!m_fd.isValid() || (folder == m_folder && m_wd >= 0)) {
        return;
    }
    if (m_wd >= 0) {
        ::inotify_rm_watch(m_fd.get(), m_wd);
    }
    m_folder = folder;
    m_wd = -1;
    if (folder.contains('\0')) {
        return;
    }
    m_wd = ::inotify_add_watch(m_fd.get(), folder.constData(), Events);
    if (m_wd < 0 && (errno == ENOSPC || errno == ENOMEM)) {
        // No watch left for this user. A folder that is gone or does not open has been told of
        // by its reading; its going is then seen from the mounts or the next move.
        const int error = errno;
        qCDebug(lcBrowser, "cannot watch the folder %s: %s", qPrintable(printablePath(folder)),
                std::strerror(error));
    }
}

void FolderWatch::readEvents()
{
    // Events for a folder watched before (their last one says that its watch ended) are
    // passed over.
    alignas(inotify_event) char buffer[4096];
    bool ours = false;
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break; // EAGAIN: all read
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                ours = true; // events were lost: ours may be among them
            } else if (event->wd == m_wd) {
                ours = ours || changesLists(*event);
                if (event->mask & IN_IGNORED) {
                    m_wd = -1; // the folder went: the watch went with it
                }
            }
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
    if (ours && !m_burst.isActive()) {
        m_burst.start();
    }
}

// The folder itself, a subfolder or a track, or a link that may lead to one, coming; or an entry
// that is listed going. Other files (a busy folder's temporary files, say) change nothing shown.
bool FolderWatch::changesLists(const inotify_event& event) const
{
    if (event.len == 0 ||
        (event.mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
        return true;
    }
    const QByteArray name(event.name);
    if (name.isEmpty() || name.startsWith('.')) {
        return false; // hidden entries are not listed
    }
    const QByteArray lower = name.toLower();
    if (lower.endsWith(".mid") || lower.endsWith(".kar")) {
        return true;
    }
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        struct stat st;
        const QByteArray path = m_folder + '/' + name;
        return ::lstat(path.constData(), &st) != 0 || S_ISLNK(st.st_mode);
    }
    return !m_listed || m_listed(name);
}
