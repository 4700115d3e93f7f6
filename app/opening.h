#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

// What a list of paths asks to open, from the command line, a drop on the window or the
// media controls: files to play in the order given, and folders to show. Each path that can be
// neither gets one line in `problems`.
struct Opening
{
    std::vector<QByteArray> files;   // absolute native paths of files that hold a playable track
    std::vector<QByteArray> folders; // absolute native paths
    QStringList problems;

    // Relative paths are taken from `base`, an absolute folder.
    static Opening of(const QList<QByteArray>& paths, const QByteArray& base);
    bool empty() const { return files.empty() && folders.empty(); }
};

// `path` made absolute from `base` and cleaned of ".", ".." and doubled slashes, by its text
// alone (links are kept as named).
QByteArray absolutePath(const QByteArray& path, const QByteArray& base);

// The native path that a file:// URL names, its bytes percent-decoded; empty when the URL
// names no local file.
QByteArray localPathOfUrl(const QString& url);

// The working folder, as native bytes; "/" when it cannot be read.
QByteArray workingFolder();
