#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class FrmMain;
class Lyrics;
class MprisPlayer;
class TrackWords;
class QSettings;
class QWidget;

// The desktop's media controls and the keyboard's media keys: the window offered on the
// session bus as an MPRIS 2 player. Play performs "Start" when idle, Stop performs "Stop" and
// Next performs ">|" while tracks play, Quit performs "Quit". Pause holds the track on the
// device, Play resumes it; Seek and SetPosition move it as ">>" does (a Seek beyond the end is
// Next, a SetPosition outside the track does nothing). The state told is the transport's and
// the device's as they report it after each change: the transport's actions, its pause and
// its jumps, and the track's words.
// Without a bus it does nothing and says so only at debug level.
class MediaControls : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    static constexpr const char* ObjectPath = "/org/mpris/MediaPlayer2";
    static constexpr const char* ServiceName = "org.mpris.MediaPlayer2.quavorin";
    // The application id: the launcher is DesktopEntry + ".desktop".
    static const QString DesktopEntry;
    // The file types it opens: those of MIDI and karaoke files.
    static const QStringList MimeTypes;

    // The window must outlive this object.
    MediaControls(FrmMain& frm, const QDBusConnection& bus, QObject* parent = nullptr);
    ~MediaControls() override;

    // The track's words go with its metadata, as xesam:asText. `words` must outlive this.
    void setWords(TrackWords* words);
    // Where the volume is kept (may be null).
    void setSettings(QSettings* settings) { m_settings = settings; }

    // The name owned on the bus; empty when there is no bus or no name could be had.
    QString serviceName() const { return m_service; }

    // What the bus reads.
    QString playbackStatus() const;
    QVariantMap metadata() const;
    bool canGoNext() const;
    bool canPause() const;
    bool canSeek() const;
    qint64 position() const; // microseconds

    // What the bus asks for.
    void play();
    void pause();
    void stop();
    void next();
    void playPause();
    // The tempo as a rate, 1.0 for 100 %.
    double rate() const;
    void setRate(double rate);
    void seek(qint64 offsetUs);
    // The device's volume, 0 to 1; a change is kept in the settings and announced.
    double volume() const;
    void setVolume(double volume);
    void setPosition(const QString& trackId, qint64 positionUs);
    void quit();
    void raise();
    // Opens a file:// URI as the command line opens its path, and raises the window; `source`
    // names the caller, whose further files are added to those it gave. False, with the reason
    // in `error`, when the URI can be neither played nor shown.
    bool openUri(const QString& uri, const QString& source, QString* error);
    // OpenUri as called on the bus (the bus hands its callers' context to this object, the
    // adaptors' parent): the caller is the source, and a refusal is its error reply.
    void openUriFromBus(const QString& uri);

    // The media keys, and Pause or Ctrl+P to pause and resume, pressed in `window` while it
    // is active (when the desktop does not take the media keys first).
    void addKeys(QWidget* window);

    // The native path of a track as a file:// URL, its bytes percent-encoded.
    static QString fileUrl(const QByteArray& path);

private:
    struct State
    {
        bool running = false;
        bool paused = false;
        int tempo = 100;
        QByteArray file; // the open track, empty when none is open
        qint32 lengthMs = 0;
        std::shared_ptr<const Lyrics> words; // of the open track
        bool operator==(const State&) const = default;
        bool canSeek() const { return running && !file.isEmpty(); }
        QString playbackStatus() const;
    };
    State current() const;
    void update();
    void seeked(qint32 positionMs);
    QString trackId() const;
    QVariantMap metadataOf(const State& s) const;

    FrmMain& m_frm;
    QSettings* m_settings = nullptr;
    QDBusConnection m_bus;
    QString m_service;
    MprisPlayer* m_player = nullptr;
    TrackWords* m_words = nullptr;
    State m_state;
    quint64 m_track = 0; // counts the tracks seen, for their ids
};
