#pragma once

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
    virtual bool cmdEnabled(qint16 index) const = 0;
    virtual void setCmdEnabled(qint16 index, bool enabled) = 0;
    // The playback device.
    virtual qint32 Position() = 0;
    virtual qint32 Length() = 0;
    virtual void setFrom(qint32 position) = 0;
    virtual void setCommand(const QString& command) = 0;
    // Ends the program at once.
    virtual void endProgram() = 0;
};

// The six command buttons' actions, which buttons are enabled, and AutoNext.
class Transport
{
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

    explicit Transport(TransportHost& host) : m_host(host) {}

    // Runs the action of button `index`, whatever its enabled state; other indices run nothing.
    void Click(qint16 index);

    // -1 while one track is to follow another by itself, 0 otherwise.
    qint16 AutoNext = 0;

private:
    TransportHost& m_host;
};
