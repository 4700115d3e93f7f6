#pragma once

#include <QDBusConnection>
#include <QString>

struct CommandLine;

// One jukebox per session, told by the player's name on the session bus (the media controls'
// name): a start takes it, asking the bus for it without queueing, and is the jukebox; a start
// that finds it held hands its folder and files to the holder (the media controls' OpenUri) and
// ends, or with neither brings the holder's window to the front (Raise). Of two starts at the
// same moment the bus gives the name to one.
struct HandOver
{
    enum class Outcome
    {
        None,   // this start is the jukebox: the name is its own, or there is no session bus
        Done,   // the running one took what there was to take
        Failed, // it runs but did not answer: `why` says so
    };
    enum class Name
    {
        Take,  // kept on `bus` for the media controls, which the jukebox puts there next
        Leave, // a start that cannot be a jukebox: it only hands over, if any Quavorin runs
    };
    Outcome outcome = Outcome::None;
    QString why;
    // Lines for paths that the running one refused, each ending in a newline.
    QString refused;

    static HandOver to(const QDBusConnection& bus, const CommandLine& commandLine,
                       Name name = Name::Take);
};
