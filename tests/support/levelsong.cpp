/*
 * Writes one single track in which all voices start and stop each note together, so the level
 * stays steady within a section. Volume changes are placed just before the notes they apply to.
 */
#include "levelsong.h"

#include "midiwriter.h"

#include <algorithm>

QByteArray levelSong(int volume, int velocity, int voices, int seconds, int sectionSeconds,
                     int noteSeconds)
{
    voices = std::clamp(voices, 1, 15);
    static const uint8_t programs[] = {0, 24, 40, 48, 56, 73, 11, 19, 32, 65, 4, 52, 68, 46, 33};
    MidiWriter w(0, 96);
    w.track().tempo(0, 500000);
    auto channel = [](int voice) { return uint8_t(voice < 9 ? voice : voice + 1); };
    for (int v = 0; v < voices; ++v) {
        w.program(0, channel(v), programs[v]);
        w.control(0, channel(v), 7, uint8_t(volume));
    }
    // A note lasts this many quarters.
    const int length = std::max(1, noteSeconds * 2);
    // Rounds down to whole notes: 5 seconds of 2-second notes give 10 / 4 * 4 = 8 quarters.
    const int quarters = seconds * 2 / length * length;
    auto key = [](int voice, int q) { return uint8_t(48 + (voice * 7) % 24 + (q % 4) * 2); };
    for (int q = 0; q < quarters; q += length) {
        // True for the first note starting in a section, even when sections aren't a multiple of
        // the note length.
        if (sectionSeconds > 0 && q % (sectionSeconds * 2) < length) {
            const bool quiet = q / (sectionSeconds * 2) % 2 == 1;
            for (int v = 0; v < voices; ++v)
                w.control(0, channel(v), 7, uint8_t(quiet ? volume / 4 : volume));
        }
        for (int v = 0; v < voices; ++v)
            w.noteOn(0, channel(v), key(v, q / length), uint8_t(velocity));
        // Only the first note-off carries the time; the others follow at delta 0.
        for (int v = 0; v < voices; ++v)
            w.noteOff(v == 0 ? uint32_t(96 * length) : 0, channel(v), key(v, q / length));
    }
    w.endOfTrack(0);
    return w.bytes();
}
