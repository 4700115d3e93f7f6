/*
 * Keeps loudness figures in memory and mirrors them in a text file, a header line followed by one
 * line per entry: key, loudness, peak. The first find or store reads that file under the mutex;
 * later lookups are answered from the hash. A store updates the hash and the order list, drops the
 * oldest entries beyond the limit, then rewrites the whole file. The hash and the order list must
 * hold the same keys, since saving walks the list and looks the figures up in the hash.
 */
#include "loudnesscache.h"

#include "handles.h"
#include "logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QByteArray Header = QByteArrayLiteral("quavorin-loudness 1");

// A figure as the file holds it: a number of at most two decimals in a sane range, or -inf.
std::optional<double> readFigure(QByteArrayView text)
{
    if (text == "-inf")
        return -HUGE_VAL;
    bool ok = false;
    const double v = text.toDouble(&ok);
    // The parser also accepts spellings such as "nan" and "inf", so the finite test has to come
    // before the range is relied on.
    if (!ok || !std::isfinite(v) || v < -200.0 || v > 100.0)
        return std::nullopt;
    return v;
}

// Clamps to the range readFigure accepts, so a written figure can be read back. Two decimals are
// kept: -18.237 is written as -18.24, which is what a later run finds.
QByteArray writeFigure(double v)
{
    return std::isfinite(v) ? QByteArray::number(std::clamp(v, -200.0, 100.0), 'f', 2)
                            : QByteArrayLiteral("-inf");
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits, in the lowercase that toHex produces. Such a
// key holds no space or newline that could break up a line.
bool isHexKey(QByteArrayView key)
{
    if (key.size() != 64)
        return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The file's bytes, if it is a regular file of a sane size; never waits (a FIFO is refused
// before anything is read from it).
std::optional<QByteArray> readSmallFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK lets the open of a FIFO return at once, and fstat then examines the very file
    // that was opened.
    UniqueFd fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > LoudnessCache::MaxFileBytes)
        return std::nullopt;
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // Checked again because the file may have grown since fstat.
        if (bytes.size() > LoudnessCache::MaxFileBytes)
            return std::nullopt;
    }
    return bytes;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, yet the caller builds its message from it.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        at += n;
        left -= n;
    }
    return true;
}

} // namespace

QString LoudnessCache::defaultPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/quavorin/loudness");
}

LoudnessCache::LoudnessCache(QString path, QByteArray context)
    : m_path(std::move(path)), m_context(std::move(context))
{
}

QByteArray LoudnessCache::keyOf(const QByteArray& fileBytes) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The context goes in as a digest of fixed length, so context "ab" with file "c" cannot give
    // the same input as "a" with "bc".
    hash.addData(QCryptographicHash::hash(m_context, QCryptographicHash::Sha256));
    hash.addData(fileBytes);
    return hash.result().toHex();
}

void LoudnessCache::load()
{
    // Set before reading, so a missing or unreadable file is not tried again by this object. The
    // caller holds the mutex.
    m_loaded = true;
    if (m_path.isEmpty())
        return;
    const std::optional<QByteArray> bytes = readSmallFile(m_path);
    if (!bytes)
        return;
    // Only whole lines count: what follows the last newline is a line cut short.
    const QList<QByteArray> lines = bytes->split('\n');
    if (lines.size() < 2 || lines.front() != Header)
        return;
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        if (fields.size() != 3 || !isHexKey(fields[0]))
            continue;
        const std::optional<double> lufs = readFigure(fields[1]);
        const std::optional<double> peak = readFigure(fields[2]);
        if (!lufs || !peak)
            continue;
        const QByteArray& key = fields[0];
        // A repeated key keeps its first place in the order but takes the later figures.
        if (!m_entries.contains(key))
            m_order.push_back(key);
        m_entries.insert(key, Entry{*lufs, *peak});
        if (m_entries.size() >= MaxEntries)
            break;
    }
}

std::optional<LoudnessCache::Entry> LoudnessCache::find(const QByteArray& key)
{
    const std::lock_guard lock(m_mutex);
    if (!m_loaded)
        load();
    const auto it = m_entries.constFind(key);
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

bool LoudnessCache::store(const QByteArray& key, const Entry& entry)
{
    const std::lock_guard lock(m_mutex);
    if (!m_loaded)
        load();
    if (!isHexKey(key))
        return false;
    // Storing a known key again does not make it newer: eviction goes by first insertion.
    if (!m_entries.contains(key))
        m_order.push_back(key);
    m_entries.insert(key, entry);
    while (m_entries.size() > MaxEntries) {
        m_entries.remove(m_order.front());
        m_order.erase(m_order.begin());
    }
    return save();
}

bool LoudnessCache::save()
{
    if (m_path.isEmpty())
        return false;
    auto fail = [this](const QString& why) {
        if (!m_warned)
            qCWarning(lcSound, "cannot write the loudness cache %s: %s", qUtf8Printable(m_path),
                      qUtf8Printable(why));
        m_warned = true;
        return false;
    };
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath()))
        return fail(QStringLiteral("cannot make its folder"));
    // Anything in its place that is not a regular file (a FIFO, a device) goes; a folder stays
    // and the figures stay in memory.
    struct stat st;
    const QByteArray native = QFile::encodeName(m_path);
    // lstat looks at a symbolic link itself, so a link is removed too, and its target is left
    // alone.
    if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode) || ::unlink(native.constData()) != 0)
            return fail(QStringLiteral("a folder or another file is in its place"));
    }
    QByteArray text = Header + '\n';
    text.reserve(qsizetype(m_order.size()) * 80 + text.size());
    for (const QByteArray& key : m_order) {
        const Entry e = m_entries.value(key);
        text += key + ' ' + writeFigure(e.lufs) + ' ' + writeFigure(e.peakDb) + '\n';
    }
    // Written through the descriptor: Qt 6.4's own write takes a short write for success (a
    // disk that fills up mid-way would leave a cut file in place of a whole one).
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (!writeAll(file.handle(), text)) {
        // Taken before cancelWriting, which may change errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit())
        return fail(file.errorString());
    // A later failure, after this success, is warned about again.
    m_warned = false;
    return true;
}
