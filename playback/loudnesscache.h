#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

// Loudness figures of the files analysed, so that a file is analysed once: keyed by a hash of
// the file's bytes together with what else its render depends on (the SoundFont, the
// analysis's settings), kept in one small text file in the cache folder
// ($XDG_CACHE_HOME/quavorin/loudness). The file is never trusted blindly: one that is missing,
// unreadable, not a regular file, too large or garbage is read for what it holds that makes
// sense (possibly nothing) and rewritten at the next store; a store that cannot be written
// (a full disk, a folder that cannot be made) leaves the figures in memory only, with one
// warning. Writes are atomic. Any thread; calls are serialised.
class LoudnessCache
{
public:
    struct Entry
    {
        double lufs = 0;   // integrated; -inf for silence
        double peakDb = 0; // -inf for silence
        bool operator==(const Entry&) const = default;
    };
    static constexpr int MaxEntries = 50000;
    static constexpr qint64 MaxFileBytes = 8 * 1024 * 1024;

    // The standard place: the generic cache folder's quavorin/loudness.
    static QString defaultPath();

    // `context` names what the figures depend on besides the file (the SoundFont's path, size
    // and time, the analysis's settings); entries stored under another context are not found.
    explicit LoudnessCache(QString path = defaultPath(), QByteArray context = {});

    // The key of a file with these bytes.
    QByteArray keyOf(const QByteArray& fileBytes) const;

    std::optional<Entry> find(const QByteArray& key);
    // Remembers the figures and writes the file; false when it could not be written.
    bool store(const QByteArray& key, const Entry& entry);

    const QString& path() const { return m_path; }

private:
    void load();
    bool save();

    QString m_path;
    QByteArray m_context;
    std::mutex m_mutex;
    bool m_loaded = false;
    bool m_warned = false;
    QHash<QByteArray, Entry> m_entries;
    std::vector<QByteArray> m_order; // oldest first
};
