/*
 * Collects headers and texts first and turns them into a MIDI file only in bytes(), which can
 * therefore be called repeatedly. Callers give absolute ticks, while MidiWriter wants the distance
 * from the previous event, so each track is converted on its way out. save() writes the same bytes
 * to a file.
 */
#include "karaokewriter.h"

#include "midiwriter.h"

#include <QFile>
#include <QStringEncoder>

#include <algorithm>

KaraokeWriter::KaraokeWriter(Kind kind, uint32_t lengthTicks) : m_kind(kind), m_length(lengthTicks)
{
}

KaraokeWriter& KaraokeWriter::header(std::string_view bytes)
{
    m_headers.emplace_back(bytes);
    return *this;
}

KaraokeWriter& KaraokeWriter::text(uint32_t tick, std::string_view bytes)
{
    m_texts.push_back({tick, std::string(bytes)});
    return *this;
}

KaraokeWriter& KaraokeWriter::strikeEachText()
{
    m_strikes = true;
    return *this;
}

KaraokeWriter& KaraokeWriter::otherTrackText(uint32_t tick, std::string_view bytes)
{
    m_other.push_back({tick, std::string(bytes)});
    return *this;
}

QByteArray KaraokeWriter::bytes() const
{
    // Ticks 0, 48, 96 become deltas 0, 48, 48. The subtraction is unsigned, so a tick lower than
    // the one before would wrap to a huge delta. Returns the last tick, or 0 for an empty list.
    const auto texts = [](MidiWriter& w, const std::vector<Text>& list, uint8_t type) {
        uint32_t tick = 0;
        for (const Text& t : list) {
            w.meta(t.tick - tick, type, t.bytes);
            tick = t.tick;
        }
        return tick;
    };
    MidiWriter w(1, 96);
    w.track().tempo(0, 500000);
    const uint32_t otherEnd = texts(w, m_other, 0x01);
    // Pads the track to m_length; when a text lies at or beyond that, the track ends right on the
    // text.
    w.endOfTrack(m_length > otherEnd ? m_length - otherEnd : 0);

    w.track();
    for (const std::string& h : m_headers)
        w.meta(0, 0x01, h);
    const uint32_t wordsEnd = texts(w, m_texts, m_kind == LyricEvents ? 0x05 : 0x01);
    w.endOfTrack(m_length > wordsEnd ? m_length - wordsEnd : 0);

    w.track();
    if (!m_strikes) {
        w.noteOn(0, 0, 60, 100).noteOff(m_length, 0, 60).endOfTrack();
        return w.bytes();
    }
    constexpr uint8_t Drums = 9, Claves = 75;
    constexpr uint32_t StrikeTicks = 6;
    uint32_t tick = 0;
    for (const Text& t : m_texts) {
        // With texts at 0, 4 and 10, the first strike lasts until 6, so 4 gets none and 10 gets
        // its own, 4 ticks after that end.
        const uint32_t at = std::max(t.tick, tick); // texts closer than a strike share it
        if (at != t.tick)
            continue;
        w.noteOn(at - tick, Drums, Claves, 127).noteOff(StrikeTicks, Drums, Claves);
        tick = at + StrikeTicks;
    }
    w.endOfTrack(m_length > tick ? m_length - tick : 0);
    return w.bytes();
}

bool KaraokeWriter::save(const QString& path) const
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes()) >= 0;
}

std::string KaraokeWriter::encoded(const QString& text, const char* encoding)
{
    QStringEncoder encoder(encoding);
    const QByteArray bytes = encoder.encode(text);
    return bytes.toStdString();
}
