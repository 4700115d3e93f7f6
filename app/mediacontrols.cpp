#include "mediacontrols.h"

#include "commandline.h"
#include "frmmain.h"
#include "logging.h"
#include "lyrics.h"
#include "names.h"
#include "opening.h"
#include "trackwords.h"

#include <QDBusAbstractAdaptor>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QShortcut>

#include <algorithm>
#include <cmath>

#include <unistd.h>

const QString MediaControls::DesktopEntry = QStringLiteral(QUAVORIN_APP_ID);
const QStringList MediaControls::MimeTypes = {QStringLiteral("audio/midi"),
                                              QStringLiteral("audio/x-midi"),
                                              QStringLiteral(QUAVORIN_KARAOKE_MIME_TYPE)};

namespace {

const QString PlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString NoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

} // namespace

// org.mpris.MediaPlayer2: who the player is, and Quit.
class MprisRoot : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)
public:
    explicit MprisRoot(MediaControls* controls) : QDBusAbstractAdaptor(controls), m(controls) {}

    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool HasTrackList() const { return false; }
    QString Identity() const { return QStringLiteral("Quavorin"); }
    QString DesktopEntry() const { return MediaControls::DesktopEntry; }
    // Local files and folders, opened as the command line opens them.
    QStringList SupportedUriSchemes() const { return {QStringLiteral("file")}; }
    QStringList SupportedMimeTypes() const { return MediaControls::MimeTypes; }

public Q_SLOTS:
    void Raise() { m->raise(); }
    void Quit() { m->quit(); }

private:
    MediaControls* m;
};

// org.mpris.MediaPlayer2.Player: the transport. What the jukebox cannot do (go back) is
// announced as such, and its methods do nothing. OpenUri answers with an error when the URI
// can be neither played nor shown; the caller is its source (see FrmMain::playFiles).
class MprisPlayer : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(double Rate READ Rate WRITE setRate)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(double Volume READ Volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(double MinimumRate READ MinimumRate)
    Q_PROPERTY(double MaximumRate READ MaximumRate)
    Q_PROPERTY(bool CanGoNext READ CanGoNext)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ CanPause)
    Q_PROPERTY(bool CanSeek READ CanSeek)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayer(MediaControls* controls) : QDBusAbstractAdaptor(controls), m(controls) {}

    QString PlaybackStatus() const { return m->playbackStatus(); }
    QVariantMap Metadata() const { return m->metadata(); }
    qlonglong Position() const { return m->position(); }
    bool CanGoNext() const { return m->canGoNext(); }
    bool CanPause() const { return m->canPause(); }
    bool CanSeek() const { return m->canSeek(); }
    // The rate is the tempo; the volume the device's.
    double Rate() const { return m->rate(); }
    void setRate(double rate) { m->setRate(rate); }
    double MinimumRate() const { return Mmc::MinTempo / 100.0; }
    double MaximumRate() const { return Mmc::MaxTempo / 100.0; }
    double Volume() const { return m->volume(); }
    void setVolume(double volume) { m->setVolume(volume); }
    bool yes() const { return true; }
    bool no() const { return false; }

public Q_SLOTS:
    void Play() { m->play(); }
    void Stop() { m->stop(); }
    void Next() { m->next(); }
    void PlayPause() { m->playPause(); }
    void Pause() { m->pause(); }
    void Previous() {}
    // Named as the interface names them, for its introspection.
    void Seek(qlonglong Offset) { m->seek(Offset); }
    void SetPosition(const QDBusObjectPath& TrackId, qlonglong Position)
    {
        m->setPosition(TrackId.path(), Position);
    }
    void OpenUri(const QString& Uri) { m->openUriFromBus(Uri); }

Q_SIGNALS:
    void Seeked(qlonglong Position);

private:
    MediaControls* m;
};

MediaControls::MediaControls(FrmMain& frm, const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_frm(frm), m_bus(bus)
{
    if (!m_bus.isConnected()) {
        qCDebug(lcDesktop, "no session bus: no media controls (%s)",
                qPrintable(m_bus.lastError().message()));
        return;
    }
    new MprisRoot(this);
    m_player = new MprisPlayer(this);
    if (!m_bus.registerObject(QString::fromLatin1(ObjectPath), this,
                              QDBusConnection::ExportAdaptors)) {
        qCInfo(lcDesktop, "media controls: the object path %s is taken", ObjectPath);
        return;
    }
    // A second copy of the program takes a name of its own, as MPRIS players do.
    const QString base = QString::fromLatin1(ServiceName);
    for (const QString& name : {base, base + QStringLiteral(".instance%1").arg(::getpid())}) {
        if (m_bus.registerService(name)) {
            m_service = name;
            break;
        }
    }
    if (m_service.isEmpty()) {
        qCInfo(lcDesktop, "media controls: no bus name could be had (%s)",
               qPrintable(m_bus.lastError().message()));
        m_bus.unregisterObject(QString::fromLatin1(ObjectPath));
        return;
    }
    qCDebug(lcDesktop, "media controls on the session bus as %s", qPrintable(m_service));

    // What changes the state is the transport's: an action (a click, a call from the bus, or
    // the Next that a status report performs), looked at once it has run to its end; a pause
    // or its end, from the keyboard as from the bus; and a jump, told as such.
    m_state = current();
    const Transport& transport = frm.transport();
    connect(&transport, &Transport::actionDone, this, &MediaControls::update);
    connect(&transport, &Transport::pausedChanged, this, &MediaControls::update);
    connect(&transport, &Transport::seeked, this, &MediaControls::seeked);
    connect(frm.MMC, &Mmc::keyTempoChanged, this, &MediaControls::update);
}

MediaControls::~MediaControls()
{
    if (!m_service.isEmpty()) {
        m_bus.unregisterService(m_service);
        m_bus.unregisterObject(QString::fromLatin1(ObjectPath));
    }
}

MediaControls::State MediaControls::current() const
{
    State s;
    s.running = m_frm.transport().running();
    s.paused = m_frm.transport().paused();
    s.tempo = m_frm.MMC->tempo();
    if (m_frm.MMC->Mode() != Mmc::ModeNotOpen) {
        s.file = m_frm.MMC->FileName();
        s.lengthMs = m_frm.transport().length();
        if (m_words)
            s.words = m_words->current();
    }
    return s;
}

void MediaControls::update()
{
    if (m_service.isEmpty())
        return;
    const State now = current();
    if (now == m_state)
        return;
    QVariantMap changed;
    if (now.playbackStatus() != m_state.playbackStatus())
        changed.insert(QStringLiteral("PlaybackStatus"), now.playbackStatus());
    if (now.running != m_state.running) {
        changed.insert(QStringLiteral("CanGoNext"), now.running);
        changed.insert(QStringLiteral("CanPause"), now.running);
    }
    if (now.tempo != m_state.tempo)
        changed.insert(QStringLiteral("Rate"), now.tempo / 100.0);
    if (now.canSeek() != m_state.canSeek())
        changed.insert(QStringLiteral("CanSeek"), now.canSeek());
    const bool newTrack = now.file != m_state.file || now.lengthMs != m_state.lengthMs;
    if (newTrack && !now.file.isEmpty())
        ++m_track;
    if (newTrack || now.words != m_state.words)
        changed.insert(QStringLiteral("Metadata"), metadataOf(now));
    m_state = now;
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(ObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"));
    signal << PlayerInterface << changed << QStringList();
    m_bus.send(signal);
}

double MediaControls::volume() const
{
    return m_frm.MMC->volume();
}

// Below 0 is silence and above 1 the loudest there is: the volume only ever lowers the level,
// so that nothing clips.
void MediaControls::setVolume(double volume)
{
    volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : this->volume();
    if (volume == this->volume())
        return;
    m_frm.MMC->setVolume(volume);
    if (m_settings)
        m_settings->setValue(VolumeKey, volume);
    if (!m_bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(ObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"));
    signal << PlayerInterface << QVariantMap{{QStringLiteral("Volume"), volume}} << QStringList();
    m_bus.send(signal);
}

void MediaControls::seeked(qint32 positionMs)
{
    update();
    if (!m_service.isEmpty() && m_state.canSeek())
        Q_EMIT m_player->Seeked(qint64(positionMs) * 1000);
}

QString MediaControls::State::playbackStatus() const
{
    if (!running)
        return QStringLiteral("Stopped");
    return paused ? QStringLiteral("Paused") : QStringLiteral("Playing");
}

// The id of the track seen last; the count makes each track that comes a new one.
QString MediaControls::trackId() const
{
    return QStringLiteral("/io/github/quavorin/Track/%1").arg(m_track);
}

QVariantMap MediaControls::metadataOf(const State& s) const
{
    if (s.file.isEmpty())
        return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(NoTrack))}};
    const qsizetype slash = s.file.lastIndexOf('/');
    QVariantMap metadata{
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackId()))},
        {QStringLiteral("xesam:title"), browser::displayName(s.file.mid(slash + 1))},
        {QStringLiteral("xesam:url"), fileUrl(s.file)},
        {QStringLiteral("mpris:length"), qint64(s.lengthMs) * 1000},
    };
    if (s.words && !s.words->isEmpty())
        metadata.insert(QStringLiteral("xesam:asText"), s.words->plainText());
    return metadata;
}

void MediaControls::setWords(TrackWords* words)
{
    m_words = words;
    if (words)
        connect(words, &TrackWords::changed, this, &MediaControls::update);
    update();
}

QString MediaControls::playbackStatus() const
{
    return m_state.playbackStatus();
}

QVariantMap MediaControls::metadata() const
{
    return metadataOf(m_state);
}

bool MediaControls::canGoNext() const
{
    return m_state.running;
}

bool MediaControls::canPause() const
{
    return m_state.running;
}

bool MediaControls::canSeek() const
{
    return m_state.canSeek();
}

double MediaControls::rate() const
{
    return m_frm.MMC->tempo() / 100.0;
}

// A rate of 0 is a pause; one out of range is clamped to the tempo's.
void MediaControls::setRate(double rate)
{
    if (std::isnan(rate))
        return;
    if (rate <= 0) {
        pause();
        return;
    }
    m_frm.MMC->setTempo(int(std::lround(std::clamp(rate, 0.0, 10.0) * 100)));
}

qint64 MediaControls::position() const
{
    return qint64(m_frm.transport().position()) * 1000;
}

// Each action is the button's, taken only where the button itself could be clicked. Pause,
// its end and seeks are the transport's: the buttons stay as they are while the track is held.
// What they change comes back from the transport's signals.
void MediaControls::play()
{
    if (!m_frm.transport().running())
        m_frm.pressCmd(Transport::Start);
    else
        m_frm.transport().resume();
}

void MediaControls::pause()
{
    m_frm.transport().pause();
}

void MediaControls::stop()
{
    if (m_frm.transport().running())
        m_frm.pressCmd(Transport::Stop);
}

void MediaControls::next()
{
    if (m_frm.transport().running())
        m_frm.pressCmd(Transport::Next);
}

// The media keys' one Play/Pause key: it starts the jukebox, and then pauses and resumes.
void MediaControls::playPause()
{
    if (m_frm.transport().running() && !m_frm.transport().paused())
        pause();
    else
        play();
}

// Before the start is the start; beyond the end is the next track, as Next.
void MediaControls::seek(qint64 offsetUs)
{
    if (m_state.canSeek())
        m_frm.transport().seek((position() + offsetUs) / 1000, Transport::BeyondEnd::Next);
}

// A position outside the track, or meant for another track than the one open, is dropped.
void MediaControls::setPosition(const QString& trackId, qint64 positionUs)
{
    if (m_state.canSeek() && trackId == this->trackId() && positionUs >= 0)
        m_frm.transport().seek(positionUs / 1000, Transport::BeyondEnd::Nothing);
}

void MediaControls::quit()
{
    m_frm.pressCmd(Transport::Quit);
}

void MediaControls::raise()
{
    m_frm.setWindowState(m_frm.windowState() & ~Qt::WindowMinimized);
    m_frm.show();
    m_frm.raise();
    m_frm.activateWindow();
}

bool MediaControls::openUri(const QString& uri, const QString& source, QString* error)
{
    const QByteArray path = localPathOfUrl(uri);
    const Opening opening =
        path.isEmpty() ? Opening() : Opening::of({path}, QByteArrayLiteral("/"));
    if (opening.empty()) {
        *error = path.isEmpty() ? QStringLiteral("not a local file: %1").arg(uri)
                                : opening.problems.value(0);
        qCWarning(lcFile, "%s", qPrintable(*error));
        return false;
    }
    m_frm.open(opening, source);
    raise();
    return true;
}

void MediaControls::openUriFromBus(const QString& uri)
{
    QString error;
    const QString source = calledFromDBus() ? message().service() : QString();
    if (!openUri(uri, source, &error) && calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, error);
}

void MediaControls::addKeys(QWidget* window)
{
    using Action = void (MediaControls::*)();
    const std::pair<QKeySequence, Action> keys[] = {
        {Qt::Key_MediaPlay, &MediaControls::play},
        {Qt::Key_MediaPause, &MediaControls::pause},
        {Qt::Key_MediaTogglePlayPause, &MediaControls::playPause},
        {Qt::Key_MediaStop, &MediaControls::stop},
        {Qt::Key_MediaNext, &MediaControls::next},
    };
    for (const auto& [key, action] : keys)
        connect(new QShortcut(key, window), &QShortcut::activated, this, action);
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Pause), QKeySequence(Qt::CTRL | Qt::Key_P)})
        connect(new QShortcut(key, window), &QShortcut::activated, this,
                [this] { m_frm.transport().togglePause(); });
}

QString MediaControls::fileUrl(const QByteArray& path)
{
    return QStringLiteral("file://") + QString::fromLatin1(path.toPercentEncoding("/"));
}

#include "mediacontrols.moc"
