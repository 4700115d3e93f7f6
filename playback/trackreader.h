#pragma once

#include "sequencer.h"
#include "smf.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What tells a file rewritten or replaced since it was read: where it is on disk, its size and
// the times of its last change. `size` is -1 for a path that is no regular file.
struct FileStamp
{
    int64_t device = 0;
    int64_t inode = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;

    static FileStamp of(const QByteArray& path);
};

// A file as it was read: its stamp, taken before the read, and its bytes (null when there are
// none), which the loudness's measuring takes rather than read the file again.
struct FileRead
{
    FileStamp stamp;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// Reads the file at `path` into `read`: the song its bytes hold, else std::nullopt and `why`.
std::optional<smf::Song> readSong(const QByteArray& path, FileRead& read, smf::LoadError& why);

// Reads and makes ready one file at a time, the newest asked for; a file asked for and then
// no longer wanted before its turn is skipped. The thread keeps only this state alive, so that
// its owner need not wait for a read under way when it goes: the thread ends after it.
class TrackReader : public std::enable_shared_from_this<TrackReader>
{
public:
    struct Done
    {
        uint64_t id = 0;
        QByteArray path;
        FileRead file;                      // its bytes once it has a song
        std::shared_ptr<const Track> track; // null: see why
        smf::LoadError why = smf::LoadError::None;
    };

    // Tracks are made ready at `sampleRate`. `deliver` is called on the reader's thread with
    // its lock held, so that quit() waits for a call under way; after quit() none comes.
    TrackReader(int sampleRate, std::function<void(Done)> deliver);

    // The owner's thread. Reads `path` as `id` (not 0); what was asked before is no longer
    // wanted.
    void ask(uint64_t id, const QByteArray& path);
    void cancel();
    void quit();

private:
    static void run(std::shared_ptr<TrackReader> self) { self->serve(); }
    void serve();

    const int m_sampleRate;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    uint64_t m_wanted = 0; // the id of the newest file asked for; 0: none
    QByteArray m_path;
    bool m_quitting = false;
    bool m_started = false;
    std::function<void(Done)> m_deliver;
};
