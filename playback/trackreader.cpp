#include "trackreader.h"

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

TrackReader::TrackReader(int sampleRate, std::function<void(Done)> deliver, bool keepBytes)
    : m_sampleRate(sampleRate), m_keepBytes(keepBytes), m_deliver(std::move(deliver))
{
}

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
        done = result.id;
        lock.unlock();
        result.stamp = FileStamp::of(result.path);
        std::optional<smf::Song> song;
        if (std::optional<std::vector<uint8_t>> bytes = smf::readFile(result.path, &result.why)) {
            song = smf::parse(*bytes);
            if (!song)
                result.why = smf::LoadError::NothingPlayable;
            else if (m_keepBytes)
                result.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
        }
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
