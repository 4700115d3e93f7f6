#include "paths.h"

#include "handles.h"
#include "logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace browser {

QByteArray workingFolder()
{
    QByteArray buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), static_cast<size_t>(buffer.size())) != nullptr) {
            buffer.truncate(static_cast<qsizetype>(qstrlen(buffer.constData())));
            // Linux marks a removed working folder with "(unreachable)"; it is not a path.
            return buffer.startsWith('/') ? buffer : QByteArray("/");
        }
        if (errno != ERANGE || buffer.size() > (1 << 20)) {
            return "/";
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// Absolute, with no empty, "." or ".." part and no "/" at its end (but "/" itself).
bool isNormal(const QByteArray& path)
{
    if (!path.startsWith('/')) {
        return false;
    }
    if (path.size() == 1) {
        return true;
    }
    if (path.endsWith('/')) {
        return false;
    }
    for (qsizetype slash = 0; slash >= 0; slash = path.indexOf('/', slash + 1)) {
        const qsizetype end = path.indexOf('/', slash + 1);
        const qsizetype length = (end < 0 ? path.size() : end) - slash - 1;
        if (length == 0 || (length <= 2 && path.at(slash + 1) == '.' &&
                            (length == 1 || path.at(slash + 2) == '.'))) {
            return false;
        }
    }
    return true;
}

} // namespace

QByteArray normalisePath(const QByteArray& path)
{
    if (path.isEmpty()) {
        return {};
    }
    if (isNormal(path)) {
        return path; // the usual case, a path that one of the lists made
    }
    const QByteArray full = path.startsWith('/') ? path : workingFolder() + '/' + path;
    std::vector<QByteArray> parts;
    for (const QByteArray& part : full.split('/')) {
        if (part.isEmpty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        return "/";
    }
    QByteArray out;
    out.reserve(full.size());
    for (const QByteArray& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

QByteArray joinPath(const QByteArray& folder, const QByteArray& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

bool liesUnder(const QByteArray& path, const QByteArray& root)
{
    if (root == "/") {
        return path.startsWith('/');
    }
    return path.startsWith(root) && (path.size() == root.size() || path.at(root.size()) == '/');
}

bool isFolder(const QByteArray& path)
{
    struct stat st;
    return !path.contains('\0') && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

using Folder = UniqueDir;

std::function<bool(const QByteArray&)>& refused()
{
    static std::function<bool(const QByteArray&)> refuses;
    return refuses;
}

// The one place where the lists open a folder.
Folder openFolder(const QByteArray& folder)
{
    if (folder.isEmpty() || folder.contains('\0')) {
        errno = ENOENT;
        return nullptr;
    }
    if (refused() && refused()(folder)) {
        errno = EACCES;
        return nullptr;
    }
    return Folder(::opendir(folder.constData()));
}

} // namespace

void refuseFolders(std::function<bool(const QByteArray& folder)> refuses)
{
    refused() = std::move(refuses);
}

bool canOpen(const QByteArray& folder)
{
    return openFolder(folder) != nullptr;
}

namespace {

// Lists `folder` once, handing each visible entry to `keep(dirfd, entry)`.
template <class Keep>
bool readFolder(const QByteArray& folder, std::vector<QByteArray>& names, Keep keep)
{
    names.clear();
    const Folder dir = openFolder(folder);
    if (!dir) {
        // It shows as an empty folder; why, only when asked for.
        const int error = errno;
        qCDebug(lcBrowser, "cannot read the folder %s: %s", qPrintable(printablePath(folder)),
                std::strerror(error));
        return false;
    }
    const int fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        // Names beginning with "." are hidden, "." and ".." among them.
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (keep(fd, *entry)) {
            names.emplace_back(entry->d_name); // may throw: the folder closes all the same
        }
    }
    return true;
}

// The type of an entry: from the folder's own record when it knows it, else by following
// the name (a link counts as what it points to; a dangling link as nothing).
mode_t entryType(int fd, const dirent& entry)
{
    switch (entry.d_type) {
    case DT_DIR:
        return S_IFDIR;
    case DT_REG:
        return S_IFREG;
    case DT_LNK:
    case DT_UNKNOWN: {
        struct stat st;
        return ::fstatat(fd, entry.d_name, &st, 0) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    default:
        return 0;
    }
}

bool endsWithIgnoringCase(const char* name, size_t length, const QByteArray& suffix)
{
    const auto n = static_cast<size_t>(suffix.size());
    if (length < n) {
        return false;
    }
    const char* tail = name + (length - n);
    for (size_t i = 0; i < n; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix.at(static_cast<qsizetype>(i))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool readEntries(const QByteArray& folder, std::vector<QByteArray>& subfolders,
                 std::vector<QByteArray>& files)
{
    files.clear();
    return readFolder(folder, subfolders, [&files](int fd, const dirent& entry) {
        const mode_t type = entryType(fd, entry);
        if (type == S_IFREG) {
            files.emplace_back(entry.d_name);
        }
        return type == S_IFDIR;
    });
}

void keepMatching(std::vector<QByteArray>& names, const std::vector<QByteArray>& suffixes)
{
    std::erase_if(names, [&suffixes](const QByteArray& name) {
        return std::none_of(suffixes.begin(), suffixes.end(), [&](const auto& s) {
            return endsWithIgnoringCase(name.constData(), static_cast<size_t>(name.size()), s);
        });
    });
}

bool readFiles(const QByteArray& folder, const std::vector<QByteArray>& suffixes,
               std::vector<QByteArray>& names)
{
    return readFolder(folder, names, [&suffixes](int fd, const dirent& entry) {
        const size_t length = std::strlen(entry.d_name);
        const bool matches = std::any_of(suffixes.begin(), suffixes.end(), [&](const auto& s) {
            return endsWithIgnoringCase(entry.d_name, length, s);
        });
        // The name first: it is cheap, and most entries that are not tracks fail it.
        return matches && entryType(fd, entry) == S_IFREG;
    });
}

} // namespace browser
