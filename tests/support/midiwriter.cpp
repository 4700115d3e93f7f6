/*
 * Builds MIDI files byte by byte for tests, including files whose declared sizes are wrong on
 * purpose. Event calls append a delta time and their bytes to the last track in m_parts, while
 * chunk() and junk() add parts that are written out as they are. bytes() puts the header and the
 * parts together in call order, with the values from chunkLength() and trackCount() replacing the
 * counted ones. No end-of-track event is added unless endOfTrack() is called.
 */
#include "midiwriter.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

void put32(QByteArray& out, uint32_t v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// RIFF sizes are little-endian, unlike those in the MIDI file itself.
void put32le(QByteArray& out, uint32_t v)
{
    out.append(char(v)).append(char(v >> 8)).append(char(v >> 16)).append(char(v >> 24));
}

} // namespace

MidiWriter::MidiWriter(uint16_t format, int16_t division) : m_format(format), m_division(division)
{
}

QByteArray& MidiWriter::current()
{
    // The same happens after chunk() or junk(): the next event opens a new track instead of
    // extending that part.
    if (m_parts.empty() || !m_parts.back().isTrack)
        track(); // events before any track() still land in a track rather than nowhere
    return m_parts.back().bytes;
}

MidiWriter& MidiWriter::track()
{
    m_parts.push_back({{}, true, {}});
    return *this;
}

MidiWriter& MidiWriter::tempo(uint32_t delta, uint32_t microsPerQuarter)
{
    return raw(delta, {0xFF, 0x51, 0x03, uint8_t(microsPerQuarter >> 16),
                       uint8_t(microsPerQuarter >> 8), uint8_t(microsPerQuarter)});
}

MidiWriter& MidiWriter::noteOn(uint32_t delta, uint8_t channel, uint8_t key, uint8_t velocity)
{
    // The mask keeps a channel above 15 from changing the kind of event: 17 gives 0x91. Key and
    // velocity go out unchecked.
    return raw(delta, {uint8_t(0x90 | (channel & 0x0F)), key, velocity});
}

MidiWriter& MidiWriter::noteOff(uint32_t delta, uint8_t channel, uint8_t key)
{
    return raw(delta, {uint8_t(0x80 | (channel & 0x0F)), key, 0x40});
}

MidiWriter& MidiWriter::program(uint32_t delta, uint8_t channel, uint8_t program)
{
    return raw(delta, {uint8_t(0xC0 | (channel & 0x0F)), program});
}

MidiWriter& MidiWriter::control(uint32_t delta, uint8_t channel, uint8_t controller, uint8_t value)
{
    return raw(delta, {uint8_t(0xB0 | (channel & 0x0F)), controller, value});
}

MidiWriter& MidiWriter::pitchBend(uint32_t delta, uint8_t channel, uint16_t value14)
{
    // Low seven bits first: the centre, 0x2000, is sent as 0x00 0x40.
    return raw(delta, {uint8_t(0xE0 | (channel & 0x0F)), uint8_t(value14 & 0x7F),
                       uint8_t(value14 >> 7 & 0x7F)});
}

MidiWriter& MidiWriter::sysex(uint32_t delta, std::vector<uint8_t> dataWithoutF0)
{
    QByteArray& t = current();
    t += vlq(delta);
    t += char(0xF0);
    // The length counts what follows F0, so a closing F7 has to be part of the data given.
    t += vlq(uint32_t(dataWithoutF0.size()));
    t.append(reinterpret_cast<const char*>(dataWithoutF0.data()), qsizetype(dataWithoutF0.size()));
    return *this;
}

MidiWriter& MidiWriter::meta(uint32_t delta, uint8_t type, std::string_view data)
{
    QByteArray& t = current();
    t += vlq(delta);
    t += char(0xFF);
    t += char(type);
    t += vlq(uint32_t(data.size()));
    t.append(data.data(), qsizetype(data.size()));
    return *this;
}

MidiWriter& MidiWriter::raw(uint32_t delta, std::initializer_list<uint8_t> bytes)
{
    QByteArray& t = current();
    t += vlq(delta);
    for (uint8_t b : bytes)
        t += char(b);
    return *this;
}

MidiWriter& MidiWriter::endOfTrack(uint32_t delta)
{
    return raw(delta, {0xFF, 0x2F, 0x00});
}

MidiWriter& MidiWriter::data(const QByteArray& bytes)
{
    current() += bytes;
    return *this;
}

MidiWriter& MidiWriter::chunkLength(uint32_t length)
{
    // Called for its side effect: it makes sure the last part is a track that can take the length.
    current();
    m_parts.back().length = length;
    return *this;
}

MidiWriter& MidiWriter::trackCount(uint16_t count)
{
    m_trackCount = count;
    return *this;
}

MidiWriter& MidiWriter::headerLength(uint32_t length)
{
    m_headerLength = length;
    return *this;
}

MidiWriter& MidiWriter::chunk(std::string_view id, const QByteArray& body)
{
    QByteArray c(id.data(), qsizetype(id.size()));
    put32(c, uint32_t(body.size()));
    m_parts.push_back({c + body, false, {}});
    return *this;
}

MidiWriter& MidiWriter::junk(QByteArray bytes)
{
    m_parts.push_back({std::move(bytes), false, {}});
    return *this;
}

QByteArray MidiWriter::bytes() const
{
    uint16_t tracks = 0;
    for (const Part& p : m_parts)
        tracks += p.isTrack;
    QByteArray out("MThd");
    put32(out, m_headerLength);
    out.append(char(m_format >> 8)).append(char(m_format));
    const uint16_t count = m_trackCount.value_or(tracks);
    out.append(char(count >> 8)).append(char(count));
    out.append(char(uint16_t(m_division) >> 8)).append(char(m_division));
    for (const Part& p : m_parts) {
        if (p.isTrack) {
            out += "MTrk";
            // The declared length may differ from the real one; the track's bytes are written in
            // full either way.
            put32(out, p.length.value_or(uint32_t(p.bytes.size())));
        }
        out += p.bytes;
    }
    return out;
}

bool MidiWriter::save(const QString& path) const
{
    return save(QFile::encodeName(path));
}

bool MidiWriter::save(const QByteArray& nativePath) const
{
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray file = bytes();
    qsizetype done = 0;
    // write() may take only part of the data, so each round goes on from `done`. An error leaves
    // `done` short, which makes the result false.
    while (done < file.size()) {
        const ssize_t n = ::write(fd, file.constData() + done, size_t(file.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    // close() comes first in the condition so that the descriptor is released after a failed write
    // too.
    return ::close(fd) == 0 && done == file.size();
}

QByteArray MidiWriter::vlq(uint32_t value)
{
    // Built from the last byte backwards, seven bits each, with the top bit set on all but the
    // last: 200 becomes 0x81 0x48. Zero still gives one byte.
    QByteArray out;
    out += char(value & 0x7F);
    while (value >>= 7)
        out.prepend(char(0x80 | (value & 0x7F)));
    return out;
}

QByteArray MidiWriter::rmid(const QByteArray& smf, std::optional<uint32_t> dataLength)
{
    QByteArray body("RMID");
    body += "data";
    put32le(body, dataLength.value_or(uint32_t(smf.size())));
    body += smf;
    if (smf.size() % 2)
        body += char(0); // RIFF chunks are padded to even length
    QByteArray out("RIFF");
    // Counts "RMID", the data chunk's header and the padding, but not the eight bytes of the RIFF
    // header. It stays true even when `dataLength` is not.
    put32le(out, uint32_t(body.size()));
    return out + body;
}

int16_t MidiWriter::smpte(int fps, int ticksPerFrame)
{
    // The high byte is the negative frame rate, the low byte the ticks in a frame: 25 and 40 give
    // 0xE728.
    return int16_t(uint16_t(uint8_t(-fps)) << 8 | uint8_t(ticksPerFrame));
}

QByteArray MidiWriter::oneNote(int ms)
{
    // 1000 ms give 192 ticks; the division rounds down, so anything under 6 ms gives a note of no
    // length.
    const auto ticks = static_cast<uint32_t>(ms * 96 / 500); // 96 ticks per quarter of 500 ms
    MidiWriter w;
    w.track()
        .tempo(0, 500000)
        .program(0, 0, 0)
        .noteOn(0, 0, 60, 100)
        .noteOff(ticks, 0, 60)
        .endOfTrack();
    return w.bytes();
}
