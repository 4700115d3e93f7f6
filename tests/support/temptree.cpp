/*
 * Keeps a temporary folder's real path as native bytes and changes the tree below it with system
 * calls, so that no name passes through a text encoding. Paths whose permissions were taken are
 * remembered, because the destructor has to restore them before it removes the tree.
 */
#include "temptree.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

TempTree::TempTree() : m_root(QFile::encodeName(m_dir.path()))
{
    // Its real path, as the system reports it back (getcwd, a folder list), even when the
    // temporary folder is reached through a link.
    if (char* real = ::realpath(m_root.constData(), nullptr)) {
        m_root = real;
        std::free(real);
    }
}

TempTree::~TempTree()
{
    // Give permissions back, or the tree could not be removed.
    for (const QByteArray& path : m_denied) {
        ::chmod(path.constData(), 0700);
    }
    // By bytes: QTemporaryDir goes through QString and misses names that are not UTF-8.
    if (m_dir.isValid() && removeAll(m_root)) {
        // Switched off only once the tree is gone; after a failed removal QTemporaryDir still
        // makes its own attempt.
        m_dir.setAutoRemove(false);
    }
}

QByteArray TempTree::path(const QByteArray& rel) const
{
    return rel.isEmpty() ? m_root : m_root + '/' + rel;
}

bool TempTree::makeParents(const QByteArray& rel)
{
    // For "A/B/c" this makes "A", then "A/B"; the last part is left to the caller. A folder that
    // exists already is no failure.
    for (qsizetype slash = rel.indexOf('/'); slash > 0; slash = rel.indexOf('/', slash + 1)) {
        const QByteArray folder = path(rel.left(slash));
        if (::mkdir(folder.constData(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool TempTree::mkdir(const QByteArray& rel)
{
    return makeParents(rel) && (::mkdir(path(rel).constData(), 0755) == 0 || errno == EEXIST);
}

bool TempTree::file(const QByteArray& rel, const QByteArray& contents)
{
    if (!makeParents(rel)) {
        return false;
    }
    FILE* f = std::fopen(path(rel).constData(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written =
        std::fwrite(contents.constData(), 1, size_t(contents.size()), f) == size_t(contents.size());
    // fclose comes first so that the file is closed even after a short write, and because buffered
    // data may fail to reach the disk only here.
    return std::fclose(f) == 0 && written;
}

bool TempTree::symlink(const QByteArray& target, const QByteArray& rel)
{
    return makeParents(rel) && ::symlink(target.constData(), path(rel).constData()) == 0;
}

bool TempTree::fifo(const QByteArray& rel)
{
    return makeParents(rel) && ::mkfifo(path(rel).constData(), 0644) == 0;
}

bool TempTree::removeAll(const QByteArray& fullPath)
{
    const auto removeOne = [](const char* p, const struct stat*, int, struct FTW*) {
        return ::remove(p);
    };
    // FTW_DEPTH hands over a folder after its contents, since only an empty folder can be removed.
    // FTW_PHYS removes a link itself instead of following it out of the tree. The walk keeps at
    // most 16 folders open.
    return ::nftw(fullPath.constData(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool TempTree::remove(const QByteArray& rel)
{
    // An empty name would mean the root, which has to last as long as the object.
    return !rel.isEmpty() && removeAll(path(rel));
}

bool TempTree::deny(const QByteArray& rel)
{
    const QByteArray p = path(rel);
    if (::chmod(p.constData(), 0) != 0) {
        return false;
    }
    m_denied.push_back(p);
    return true;
}
