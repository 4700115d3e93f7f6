#pragma once

#include <QByteArray>

// A song of a chosen level for loudness checks: `voices` channels (1 to 15, the drum channel
// left out), each with an instrument of its own and its volume controller at `volume`, playing
// notes at `velocity` for `seconds` at 120 beats a minute, a few pitches apart: quarter notes, or
// notes of `noteSeconds`. With `sectionSeconds`, every other section of that length plays with
// the volume at a quarter.
QByteArray levelSong(int volume, int velocity, int voices, int seconds, int sectionSeconds = 0,
                     int noteSeconds = 0);
