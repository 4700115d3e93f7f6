/*
 * Sorts requested paths into playable files, folders and problem lines, and supplies the path
 * helpers around that. Opening::of makes a path absolute with absolutePath before touching the
 * disk, so the result depends on the given base and not on the process's working folder.
 * localPathOfUrl and workingFolder return native bytes that can serve as such a path and base.
 */
#include "opening.h"

#include "logging.h"
#include "smf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

Opening Opening::of(const QList<QByteArray>& paths, const QByteArray& base)
{
    Opening o;
    for (const QByteArray& given : paths) {
        const QByteArray path = absolutePath(given, base);
        const QString shown = printablePath(given);
        struct stat st;
        // An empty path would resolve to the base folder itself, so it is refused before stat is
        // asked.
        if (given.isEmpty() || ::stat(path.constData(), &st) != 0) {
            o.problems << QStringLiteral("no such file or folder: %1").arg(shown);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            o.folders.push_back(path);
            continue;
        }
        // Read whole, as the device will read it: a file is taken only when it can be played.
        smf::LoadError why = smf::LoadError::None;
        if (!smf::load(path, &why)) {
            o.problems << QStringLiteral("cannot play %1: %2")
                              .arg(shown, QString::fromLatin1(smf::describe(why)));
            continue;
        }
        o.files.push_back(path);
    }
    return o;
}

QByteArray absolutePath(const QByteArray& path, const QByteArray& base)
{
    const QByteArray whole = path.startsWith('/') ? path : base + '/' + path;
    QList<QByteArray> parts;
    for (const QByteArray& part : whole.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            // At the root there is nothing left to drop: "/../a" gives "/a".
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << part;
    }
    return '/' + parts.join('/');
}

QByteArray localPathOfUrl(const QString& url)
{
    const QByteArray bytes = url.toUtf8();
    if (!bytes.startsWith("file://"))
        return {};
    QByteArray rest = bytes.mid(7);
    // The host may be given only as this machine.
    if (rest.startsWith("localhost/"))
        rest = rest.mid(9);
    if (!rest.startsWith('/'))
        return {};
    const qsizetype end = rest.indexOf('?') >= 0 ? rest.indexOf('?') : rest.indexOf('#');
    if (end >= 0)
        rest.truncate(end);
    // Decoding comes after the cut, so an escaped "%3F" stays a question mark in the file name.
    const QByteArray path = QByteArray::fromPercentEncoding(rest);
    // A decoded "%00" would end the path early in C calls such as stat.
    return path.contains('\0') ? QByteArray() : path;
}

QByteArray workingFolder()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? QByteArray(buffer) : QByteArrayLiteral("/");
}
