#pragma once

#include "lyrics.h"

#include <QObject>
#include <QTimer>

#include <memory>

class Mmc;
namespace smf {
class Song;
}

// The words of the track that the device opened last, for everything that shows them. They
// are read once per track, after the track has started (a track's start never waits for its
// words), and kept when the track closes, until the next one opens.
class TrackWords : public QObject
{
    Q_OBJECT
public:
    explicit TrackWords(Mmc& device, QObject* parent = nullptr);

    // Empty (never null) before the first track; read at once if the track has just opened.
    std::shared_ptr<const Lyrics> current();

Q_SIGNALS:
    // The words of a newly opened track are ready.
    void changed();

private:
    Mmc& m_device;
    std::shared_ptr<const smf::Song> m_pending; // opened, words not read yet
    std::shared_ptr<const Lyrics> m_current;
    QTimer m_ready;
};
