#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

// Builds small Standard MIDI Files for tests, a few events a line:
//   MidiWriter w;
//   w.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
//   QByteArray file = w.bytes();
// Chunk lengths and the track count are computed unless a test overrides them to build a
// damaged file. Nothing is added implicitly: a track without endOfTrack() has none.
class MidiWriter
{
public:
    explicit MidiWriter(uint16_t format = 0, int16_t division = 96);

    MidiWriter& track(); // starts a new MTrk chunk (the first call is needed too)
    MidiWriter& tempo(uint32_t delta, uint32_t microsPerQuarter);
    MidiWriter& noteOn(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity);
    MidiWriter& noteOff(uint32_t delta, uint8_t channel, uint8_t key);
    MidiWriter& program(uint32_t delta, uint8_t channel, uint8_t program);
    MidiWriter& control(uint32_t delta, uint8_t channel, uint8_t controller, uint8_t value);
    MidiWriter& pitchBend(uint32_t delta, uint8_t channel, uint16_t value14);
    MidiWriter& sysex(uint32_t delta, std::vector<uint8_t> dataWithoutF0); // F0 <len> data
    MidiWriter& meta(uint32_t delta, uint8_t type, std::string_view data);
    MidiWriter& raw(uint32_t delta, std::initializer_list<uint8_t> bytes); // delta, then bytes
    MidiWriter& endOfTrack(uint32_t delta = 0);

    // Damage and odd layouts.
    MidiWriter& data(const QByteArray& bytes); // bytes into the current track, no delta before them
    MidiWriter&
    chunkLength(uint32_t length); // the current track's declared length, whatever it holds
    MidiWriter& trackCount(uint16_t count);    // the header's track count, whatever follows
    MidiWriter& headerLength(uint32_t length); // the header chunk's declared length (6 by default)
    MidiWriter& chunk(std::string_view id,
                      const QByteArray& body); // a chunk of another kind, in place
    MidiWriter& junk(QByteArray bytes);        // bytes between chunks that are no chunk at all

    QByteArray bytes() const; // the whole file
    bool save(const QString& path) const;
    bool save(const QByteArray& nativePath) const;

    static QByteArray vlq(uint32_t value);
    // A whole file: one note lasting `ms` milliseconds at 120 beats per minute, piano.
    static QByteArray oneNote(int ms);
    // The file wrapped as RIFF "RMID" with its "data" chunk; dataLength overrides the inner length.
    static QByteArray rmid(const QByteArray& smf, std::optional<uint32_t> dataLength = {});
    // A division for SMPTE time: frames per second 24, 25, 29 (29.97 drop frame) or 30.
    static int16_t smpte(int fps, int ticksPerFrame);

private:
    struct Part
    {
        QByteArray bytes;
        bool isTrack = false;
        std::optional<uint32_t> length; // declared track length, when overridden
    };
    QByteArray& current();

    uint16_t m_format;
    int16_t m_division;
    std::optional<uint16_t> m_trackCount;
    uint32_t m_headerLength = 6;
    std::vector<Part> m_parts;
};
