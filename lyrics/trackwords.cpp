/*
 * Parks each opened song, then builds its Lyrics on the first current() call, by a caller or the
 * timer.
 */
#include "trackwords.h"

#include "mmc.h"
#include "smf.h"

TrackWords::TrackWords(Mmc& device, QObject* parent)
    : QObject(parent), m_device(device), m_current(std::make_shared<Lyrics>())
{
    m_ready.setSingleShot(true);
    m_ready.setInterval(0);
    connect(&m_ready, &QTimer::timeout, this, [this] {
        current();
        Q_EMIT changed();
    });
    connect(&device, &Mmc::trackOpened, this, [this] {
        m_pending = m_device.song();
        // Restarting a timer still pending merges quick openings into one changed(), for the last
        // song.
        m_ready.start();
    });
}

std::shared_ptr<const Lyrics> TrackWords::current()
{
    if (m_pending) {
        m_current = std::make_shared<const Lyrics>(Lyrics::fromSong(*m_pending));
        // Marks the song as read, so later calls share one Lyrics.
        m_pending.reset();
    }
    return m_current;
}
