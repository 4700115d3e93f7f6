#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Standard MIDI File reader: formats 0, 1 and 2, the RIFF RMID wrapper, metrical and
// SMPTE division. Damaged files are read as far as they make sense.
//
// The events of all tracks come as one list in play order. Format 2 tracks follow one
// another, each starting where the one before ended (its end of track included), and share
// one tempo map. Every event of the file is kept, meta events too (end of track included);
// only channel messages and system exclusive are for the synth. Payloads: for F0, the bytes
// after F0 and its length (so the trailing F7 is there when the file has it); for F7, the
// escaped bytes as they stand; for a meta event, its data.
namespace smf {

struct Event
{
    uint64_t tick = 0;   // absolute tick
    uint8_t status = 0;  // 0x80-0xEF channel message, 0xF0 / 0xF7 system exclusive, 0xFF meta
    uint8_t a = 0;       // first data byte; for a meta event its type
    uint8_t b = 0;       // second data byte
    uint32_t offset = 0; // system exclusive or meta payload in Song::payload
    uint32_t size = 0;
    uint16_t track = 0; // track chunk it was read from, counted from 0 (0xFFFF for the rest)
};

// A text (FF 01) or lyric (FF 05) event, never sounded; kept with its time, as karaoke files
// carry their words in these.
struct Text
{
    uint64_t tick = 0;
    uint8_t type = 0;
    uint16_t track = 0; // track chunk it was read from, counted from 0
    std::string text;   // raw bytes of the event
};

// A tempo map entry. Under SMPTE division tempo changes are kept here but do not change time.
struct TempoChange
{
    uint64_t tick = 0;
    uint32_t microsPerQuarter = 500000;
};

class Song
{
public:
    uint16_t format = 0;
    uint16_t tracks = 0; // track chunks read
    int16_t division =
        96; // ticks per quarter (> 0), or SMPTE (high byte -fps, low byte ticks per frame)
    std::vector<Event> events; // in play order: by tick, ties in track then file order
    std::vector<uint8_t> payload;
    std::vector<TempoChange> tempo; // sorted by tick; the first at tick 0
    std::vector<Text> texts;
    uint64_t lastTick = 0; // tick of the last event, end of track included

    // Exact time of `tick` through the tempo map, rounded down.
    int64_t frameAt(uint64_t tick, int sampleRate) const;
    int64_t msAt(uint64_t tick) const;
    int64_t lengthMs() const { return msAt(lastTick); }

    // Time at each entry of `tempo`, in microseconds x division: lets frameAt and msAt find a
    // time in O(log n). parse() fills it; after changing `tempo` by hand call retime() (until
    // then the times are still exact, only found by a walk through the whole map).
    std::vector<unsigned __int128> elapsed;
    void retime();

private:
    // Time of `tick` as numerator / timeDenominator() microseconds.
    unsigned __int128 timeNumerator(uint64_t tick) const;
    uint64_t timeDenominator() const;
};

// Largest file that is taken as a MIDI file at all.
inline constexpr int64_t MaxFileSize = 64 * 1024 * 1024;

// std::nullopt when nothing in the bytes can be played: no MIDI header, a time division of 0,
// no event in any track, more than MaxFileSize bytes. Never throws.
std::optional<Song> parse(std::span<const uint8_t> bytes);
// Why load() gave nothing.
enum class LoadError
{
    None,
    Missing,         // no file at the path
    CannotOpen,      // there, but open() or fstat() failed
    NotRegularFile,  // a folder, a FIFO, a device, ...
    TooLarge,        // more than MaxFileSize bytes
    NoMemory,        // no memory left for its bytes
    NothingPlayable, // parse() found nothing to play
};
// The reason in a few words, for a diagnostic line.
const char* describe(LoadError error);

// The bytes of the regular file of at most MaxFileSize bytes at `path` (native bytes); when
// there are none, `why` (if given) says why.
std::optional<std::vector<uint8_t>> readFile(const QByteArray& path, LoadError* why = nullptr);
// readFile(), then parse().
std::optional<Song> load(const QByteArray& path, LoadError* why = nullptr);

} // namespace smf
