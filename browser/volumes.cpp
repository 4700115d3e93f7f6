#include "volumes.h"

#include "handles.h"
#include "paths.h"

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

// mountinfo writes space, tab, newline and backslash in names as \040, \011, \012, \134.
QByteArray unescape(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        if (c == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = true;
            for (char d : digits) {
                ok = ok && d >= '0' && d <= '7';
            }
            if (ok) {
                out += static_cast<char>(digits.toInt(nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// File systems that never hold a user's files.
bool isPseudo(const QByteArray& type)
{
    static const char* const pseudo[] = {"proc",        "sysfs",           "cgroup",     "cgroup2",
                                         "devpts",      "devtmpfs",        "mqueue",     "tracefs",
                                         "debugfs",     "securityfs",      "pstore",     "bpf",
                                         "configfs",    "fusectl",         "hugetlbfs",  "autofs",
                                         "binfmt_misc", "efivarfs",        "rpc_pipefs", "nsfs",
                                         "selinuxfs",   "ramfs",           "tmpfs",      "squashfs",
                                         "fuse.portal", "fuse.gvfsd-fuse", "fuse.lxcfs"};
    return std::any_of(std::begin(pseudo), std::end(pseudo),
                       [&](const char* p) { return type == p; });
}

// System folders whose mounts are the system's business (overlay internals live below /var).
bool isSystemPlace(const QByteArray& point)
{
    if (browser::liesUnder(point, "/run/media")) {
        return false; // where some desktops mount removable drives
    }
    static const char* const places[] = {"/proc", "/sys", "/dev",  "/run", "/boot", "/etc",
                                         "/usr",  "/var", "/snap", "/tmp", "/lib",  "/opt"};
    return std::any_of(std::begin(places), std::end(places),
                       [&](const char* p) { return browser::liesUnder(point, p); });
}

class SystemVolumes : public VolumeSource
{
public:
    SystemVolumes()
    {
        // The kernel marks this file with POLLPRI whenever a mount comes or goes; the next
        // poll clears the mark.
        // Without an event loop in this thread nothing could tell of it: no watch then.
        if (QAbstractEventDispatcher::instance() == nullptr) {
            return;
        }
        m_file = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (m_file.isValid()) {
            m_watch = std::make_unique<QSocketNotifier>(m_file.get(), QSocketNotifier::Exception);
            connect(m_watch.get(), &QSocketNotifier::activated, this, &VolumeSource::changed);
        }
    }
    ~SystemVolumes() override
    {
        m_watch.reset(); // before its file goes
    }
    SystemVolumes(const SystemVolumes&) = delete;
    SystemVolumes& operator=(const SystemVolumes&) = delete;

    std::vector<Volume> volumes() const override
    {
        QFile file(QStringLiteral("/proc/self/mountinfo"));
        QByteArray text;
        if (file.open(QIODevice::ReadOnly)) {
            text = file.readAll(); // a /proc file: its size is unknown until read
        }
        return volumesFromMountInfo(text);
    }

private:
    UniqueFd m_file;
    std::unique_ptr<QSocketNotifier> m_watch;
};

} // namespace

std::vector<Volume> volumesFromMountInfo(const QByteArray& text)
{
    std::vector<QByteArray> points{"/"}; // "/" always, whatever is mounted there
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash < 6 || dash + 1 >= fields.size()) {
            continue;
        }
        const QByteArray point = browser::normalisePath(unescape(fields.at(4)));
        const QByteArray& type = fields.at(dash + 1);
        if (!point.startsWith('/') || point == "/" || isPseudo(type) || type == "overlay" ||
            isSystemPlace(point)) {
            continue;
        }
        if (std::find(points.begin(), points.end(), point) == points.end()) {
            points.push_back(point);
        }
    }
    std::sort(points.begin() + 1, points.end());
    std::vector<Volume> out;
    out.reserve(points.size());
    for (QByteArray& point : points) {
        out.push_back({point, browser::displayName(point)});
    }
    return out;
}

std::shared_ptr<VolumeSource> systemVolumes()
{
    return std::make_shared<SystemVolumes>();
}
