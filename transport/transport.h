#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

// What the transport buttons act on; the window provides it.
class TransportHost
{
public:
    virtual ~TransportHost() = default;

    virtual void Initialise() = 0;
    virtual void MCISilence() = 0;
    virtual void RandomMidi() = 0;
    // The playback device.
    virtual qint32 Position() = 0;
    virtual qint32 Length() = 0;
    virtual void setFrom(qint32 position) = 0;
    virtual void setCommand(const QString& command) = 0;
    // Whether the device holds its track where "Pause" left it.
    virtual bool trackPaused() = 0;
    // Ends the program at once.
    virtual void endProgram() = 0;
};

// The six command buttons' actions, pause, resume and seek, and the jukebox's state: whether
// tracks are playing one after another, whether the track is paused, and AutoNext. Whoever
// shows or reports that state listens to the signals; the window turns the state into the
// buttons' enabled states. Nothing else drives the device's track.
//
// A pause holds the track on the device while the jukebox runs on: the buttons stay as they
// are, and any of their actions ends the pause (">>", "|<" and a seek play from their new
// place).
class Transport : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)
public:
    enum : qint16
    {
        Start = 0,
        Stop = 1,
        Quit = 2,
        Next = 3,
        Forward = 4,
        Restart = 5
    };

    // Idle: at start and after Stop. Starting: Start's scan runs (nothing but Quit can be
    // asked for). Running: after Start, until Stop.
    enum class State
    {
        Idle,
        Starting,
        Running
    };
    Q_ENUM(State)

    // What a seek to a place beyond the end of the track does.
    enum class BeyondEnd
    {
        Nothing,
        Next, // moves on to another track, as ">|"
    };

    explicit Transport(TransportHost& host, QObject* parent = nullptr);

    // Runs the action of button `index`, whatever its enabled state; other indices run nothing.
    void Click(qint16 index);

    State state() const { return m_state; }
    bool running() const { return m_state == State::Running; }
    bool paused() const { return m_paused; }

    // Holds the track where it is, while running; a track the device cannot hold (none open,
    // or at its end) leaves the transport unpaused.
    void pause();
    // Plays on from where the pause held it.
    void resume();
    void togglePause();
    // Plays the track from `positionMs`, while running, as ">>" moves it: a place before the
    // start is the start, one beyond the track's length does what `beyond` says. A pause ends.
    void seek(qint64 positionMs, BeyondEnd beyond);
    // Where the device's track is and how long it is, in ms; 0 when none is open.
    qint32 position() const { return m_host.Position(); }
    qint32 length() const { return m_host.Length(); }
    // -1 while one track is to follow another by itself, 0 otherwise.
    qint16 AutoNext() const { return m_autoNext; }

Q_SIGNALS:
    void stateChanged(Transport::State state);
    void runningChanged(bool running);
    void pausedChanged(bool paused);
    void autoNextChanged(qint16 autoNext);
    // An action asked for from outside has run to its end, the actions it performed included
    // (">>" near the end of a track performs Next, and only ">>" is signalled).
    void actionDone(qint16 index);
    // The track jumped to `positionMs` (">>", "|<" or a seek), rather than playing on to it;
    // a jump that moves on to another track is Next, and not signalled here.
    void seeked(qint32 positionMs);

private:
    void run(qint16 index);
    void playFrom(qint32 positionMs);
    void setState(State state);
    void setAutoNext(qint16 value);
    void setPaused(bool paused);

    TransportHost& m_host;
    State m_state = State::Idle;
    qint16 m_autoNext = 0;
    bool m_paused = false;
    int m_depth = 0; // actions under way, nested ones included
};
