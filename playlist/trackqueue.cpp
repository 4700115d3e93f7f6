/*
 * Holds one source's tracks and the index of the next: taking a track moves the index and erases
 * nothing, so appended tracks follow in order.
 */
#include "trackqueue.h"

#include <utility>

void TrackQueue::start(std::vector<QByteArray> tracks, const QString& source)
{
    m_tracks = std::move(tracks);
    m_next = 0;
    m_source = source;
    m_active = true;
}

bool TrackQueue::append(const std::vector<QByteArray>& tracks, const QString& source)
{
    if (!m_active || source.isEmpty() || source != m_source)
        return false;
    m_tracks.insert(m_tracks.end(), tracks.begin(), tracks.end());
    return true;
}

std::optional<QByteArray> TrackQueue::take()
{
    // Running out leaves the queue active, so append still works.
    if (!m_active || m_next >= m_tracks.size())
        return std::nullopt;
    return m_tracks[m_next++];
}

void TrackQueue::clear()
{
    m_tracks.clear();
    m_next = 0;
    m_source.clear();
    m_active = false;
}
