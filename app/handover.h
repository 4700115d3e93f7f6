#pragma once

#include <QDBusConnection>
#include <QString>

struct CommandLine;

// One jukebox per session: a start while Quavorin runs on the session bus hands its folder
// and files to the running one (the media controls' OpenUri) and ends; a start with neither
// brings its window to the front (Raise).
struct HandOver
{
    enum class Outcome
    {
        None,   // no Quavorin runs on the bus: this start is a jukebox of its own
        Done,   // the running one took what there was to take
        Failed, // it runs but did not answer: `why` says so
    };
    Outcome outcome = Outcome::None;
    QString why;
    // Lines for paths that the running one refused, each ending in a newline.
    QString refused;

    static HandOver to(const QDBusConnection& bus, const CommandLine& commandLine);
};
