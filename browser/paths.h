#pragma once

// Native path helpers shared by the three lists. Paths are bytes, never QString.

#include "names.h"

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace browser {

// The most entries a list shows: its indices are 16-bit.
inline constexpr size_t MaxEntries = std::numeric_limits<qint16>::max();

// The absolute, lexically cleaned form of `path`: relative paths are taken from the
// working folder, "//" and "." are dropped, ".." goes up, and no "/" ends it except "/" itself.
// Empty for an empty path.
QByteArray normalisePath(const QByteArray& path);

// The process's working folder, or "/" when it cannot be read (removed since).
QByteArray workingFolder();

// `folder` joined with one entry name.
QByteArray joinPath(const QByteArray& folder, const QByteArray& name);

// Whether normalised `path` is `root` or lies below it, comparing whole components.
bool liesUnder(const QByteArray& path, const QByteArray& root);

bool isFolder(const QByteArray& path);

// Whether `folder` opens for reading: a folder without read permission, or lost+found for a
// user, shows but does not open.
bool canOpen(const QByteArray& folder);

// For tests: the folders for which `refuses` is true do not open, as for a user without read
// permission (root reads every folder whatever its permissions). Empty: none is refused.
void refuseFolders(std::function<bool(const QByteArray& folder)> refuses);

// Reads `folder` once for both lists: its subfolders (links to folders too), and in `files`
// its regular files (or links to them) of any name; no names beginning with ".".
// False when the folder cannot be opened; both are then empty.
bool readEntries(const QByteArray& folder, std::vector<QByteArray>& subfolders,
                 std::vector<QByteArray>& files);
// Keeps the names that end in one of `suffixes` (lower-case ASCII), ignoring ASCII letter case.
void keepMatching(std::vector<QByteArray>& names, const std::vector<QByteArray>& suffixes);
// Reads the regular files (or links to them) of `folder` whose names end in one of
// `suffixes` (lower-case ASCII), ignoring ASCII letter case; no names beginning with ".".
bool readFiles(const QByteArray& folder, const std::vector<QByteArray>& suffixes,
               std::vector<QByteArray>& names);

} // namespace browser
