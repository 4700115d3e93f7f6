#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

// Tracks given to be played, each once and in their order, in place of the random choice: the
// files of the command line, of a drop on the window or of the media controls. Requests from
// one source while its tracks play add to them; a request from another source starts afresh.
class TrackQueue
{
public:
    // Replaces whatever was given before.
    void start(std::vector<QByteArray> tracks, const QString& source);
    // Adds to the tracks of `source` while they are being played; false (and nothing added)
    // when no tracks are given, they came from elsewhere, or `source` is empty (a request
    // that names no source is always one of its own).
    bool append(const std::vector<QByteArray>& tracks, const QString& source);
    // Tracks were given and the jukebox has not been stopped since.
    bool active() const { return m_active; }
    // The next track to play, or nothing once every one has been taken.
    std::optional<QByteArray> take();
    void clear();

private:
    std::vector<QByteArray> m_tracks;
    std::size_t m_next = 0;
    QString m_source;
    bool m_active = false;
};
