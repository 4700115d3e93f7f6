/*
 * Reads and parses songs on a detached thread and hands the results to a callback. ask(), cancel()
 * and quit() change shared state under m_mutex; serve() copies the wanted id and path from it,
 * works with the lock released, then compares the id again before delivering, which drops a
 * superseded file.
 */
#include "trackreader.h"

#include "freeaside.h"

#include <sys/stat.h>
#include <thread>

FileStamp FileStamp::of(const QByteArray& path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size), ns(st.st_mtim),
            ns(st.st_ctim)};
}

std::optional<smf::Song> readSong(const QByteArray& path, FileRead& read, smf::LoadError& why)
{
    // Stamped first, so that a rewrite during the read leaves an old stamp, which no longer
    // matches the file, rather than a new one on old bytes.
    read.stamp = FileStamp::of(path);
    std::optional<std::vector<uint8_t>> bytes = smf::readFile(path, &why);
    if (!bytes)
        return std::nullopt;
    std::optional<smf::Song> song = smf::parse(*bytes);
    if (!song) {
        why = smf::LoadError::NothingPlayable;
        return song;
    }
    read.bytes = std::shared_ptr<const std::vector<uint8_t>>(
        new std::vector<uint8_t>(std::move(*bytes)),
        [](const std::vector<uint8_t>* b) { freeAside(b, b->capacity()); });
    return song;
}

TrackReader::TrackReader(int sampleRate, std::function<void(Done)> deliver)
    : m_sampleRate(sampleRate), m_deliver(std::move(deliver))
{
}

// The id must differ from the one last served, or serve() takes it as done. The object must be
// owned by a shared_ptr, which the thread shares.
void TrackReader::ask(uint64_t id, const QByteArray& path)
{
    {
        std::lock_guard lock(m_mutex);
        m_wanted = id;
        m_path = path;
        if (!m_started) {
            m_started = true;
            std::thread(&TrackReader::run, shared_from_this()).detach();
        }
    }
    m_wake.notify_all();
}

void TrackReader::cancel()
{
    std::lock_guard lock(m_mutex);
    m_wanted = 0;
}

// Calling this from the deliver callback would deadlock, as the mutex is held there.
void TrackReader::quit()
{
    {
        std::lock_guard lock(m_mutex);
        m_quitting = true;
        m_deliver = nullptr;
    }
    m_wake.notify_all();
}

void TrackReader::serve()
{
    std::unique_lock lock(m_mutex);
    uint64_t done = 0;
    while (!m_quitting) {
        if (m_wanted == 0 || m_wanted == done) {
            m_wake.wait(lock);
            continue;
        }
        Done result;
        result.id = m_wanted;
        result.path = m_path;
        // Set before the read, so a file that fails is delivered once and not retried.
        done = result.id;
        lock.unlock();
        std::optional<smf::Song> song = readSong(result.path, result.file, result.why);
        lock.lock();
        if (song && m_wanted == result.id && !m_quitting) {
            lock.unlock();
            result.track = Track::prepare(std::move(*song), m_sampleRate);
            lock.lock();
        }
        if (m_wanted == result.id && m_deliver)
            m_deliver(std::move(result));
    }
}
