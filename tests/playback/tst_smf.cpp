/*
 * Holds the reader of standard MIDI files to exact results, on small files built byte by byte and
 * on a folder of conformance files. Each data function fills a table of inputs and expectations,
 * and the test of the same name runs once per row. Built files go through one helper that parses
 * them and checks both the song and the track prepared from it; the tests then compare events as
 * text, lengths in milliseconds, sample frames, kept texts or error codes. The tests on loading
 * need real files, which are made in a temporary directory that lives as long as the test object.
 */
#include "conformance.h"
#include "midiwriter.h"
#include "smf.h"
#include "songcheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The result is a view, not a copy: the byte array must outlive it and stay unchanged while it is
// read.
std::span<const uint8_t> span(const QByteArray& bytes)
{
    return {reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
}

// The reader's result on `file`, checked: the song, and the track prepared from it.
std::optional<smf::Song> parseChecked(const QByteArray& file)
{
    // An empty result is no failure here. Whether a file should be refused is for the caller to
    // compare.
    std::optional<smf::Song> song = smf::parse(span(file));
    if (song) {
        std::string fault = songFault(*song, size_t(file.size()));
        // The track is prepared only from a song that passed its own check, so the first fault
        // found is the one reported.
        if (fault.empty())
            fault = trackFault(*Track::prepare(*song, 44100));
        // qFail() marks the running test as failed but does not leave this function, so the song
        // is still returned and the caller goes on.
        if (!fault.empty())
            QTest::qFail(fault.c_str(), __FILE__, __LINE__);
    }
    return song;
}

// The events as text: "tick:status+data" for channel messages, "tick:F0:payload" for system
// exclusive, "tick:FFtype:payload" for meta events, all in hex.
QString describe(const smf::Song& song)
{
    // Events are written in the order the song holds them, so a comparison with this text checks
    // the order as well as the content.
    QStringList out;
    for (const smf::Event& e : song.events) {
        QByteArray bytes;
        bytes += char(e.status);
        // For a meta event the type is in the first data field and goes right after the status, so
        // an end of track reads "FF2F".
        if (e.status == 0xFF)
            bytes += char(e.a);
        QString item = QString::number(e.tick) + ':' + bytes.toHex().toUpper();
        // System exclusive and meta events keep their bytes in the song's shared payload, found by
        // offset and size. An empty payload adds no colon: a text "a" gives "0:FF01:61", an end of
        // track just "96:FF2F".
        if (e.status >= 0xF0) {
            const QByteArray payload(reinterpret_cast<const char*>(song.payload.data()) + e.offset,
                                     qsizetype(e.size));
            if (!payload.isEmpty())
                item += ':' + payload.toHex().toUpper();
        } else {
            // The mask leaves 0xC0 for program change (0xC0 to 0xCF) and channel pressure (0xD0 to
            // 0xDF), which carry one data byte: 0xD3 & 0xE0 is 0xC0, while 0xE1 & 0xE0 is 0xE0 and
            // gets two.
            const bool oneByte = (e.status & 0xE0) == 0xC0;
            item += QByteArray(1, char(e.a)).toHex().toUpper();
            if (!oneByte)
                item += QByteArray(1, char(e.b)).toHex().toUpper();
        }
        out << item;
    }
    return out.join(' ');
}

// One track of a note and its release, 96 ticks apart: three events with the end of track.
MidiWriter& note(MidiWriter& w)
{
    return w.track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
}

// Lets a temporary writer be passed, which does not bind to the overload above. Inside, the named
// parameter is an lvalue, so that overload is called and not this one again. The returned
// reference is good only until the end of the full expression, so bytes() has to be called in the
// same statement.
MidiWriter& note(MidiWriter&& w)
{
    return note(w);
}

// The smallest complete song: three events over 96 ticks, which at the default tempo last 500 ms.
// Many rows below count on both numbers.
QByteArray oneNote(uint16_t format = 0)
{
    MidiWriter w(format);
    return note(w).bytes();
}

// Expected outcome of a conformance file: refused, an exact length, or a length close to
// what FluidSynth played (which adds a tail of two to five seconds of its own).
struct Conformance
{
    // Both the file's name in the conformance folder and the name of its test row.
    const char* name;
    qint64 exactMs; // Refused, Plausible, or the length
    double playedS; // FluidSynth's playing time, for the plausible ones
};
// Negative, so that neither marker can be taken for a real length. A refused file is also given
// this value as its measured length, which lets one comparison cover both outcomes.
constexpr qint64 Refused = -1;
constexpr qint64 Plausible = -2;

// The C major scale files hold eight quarter notes at 96 ticks and the default tempo: 4 s.
constexpr Conformance conformanceFiles[] = {
    {"test-2-tracks-type-0.mid", 4500, 0}, // two tracks of 864 ticks each, played together
    {"test-2-tracks-type-1.mid", 4500, 0},
    {"test-2-tracks-type-2.mid", 9000, 0}, // the same, one after the other
    {"test-all-gm-percussion.mid", Plausible, 140.8},
    {"test-all-gm-sounds.mid", Plausible, 354.1},
    {"test-all-gm2-sounds.mid", Plausible, 731.3},
    {"test-all-gs-sounds.mid", Plausible, 3469.8},
    {"test-all-microsoft-gs-wavetable-synth-sounds.mid", Plausible, 623.6},
    {"test-all-xg-sounds.mid", Plausible, 3137.3},
    {"test-c-major-scale.mid", 4000, 0},
    {"test-control-00-20-bank-select.mid", Plausible, 7.5},
    {"test-control-40-damper.mid", Plausible, 10.5},
    {"test-control-41-portamento.mid", Plausible, 9.6},
    {"test-control-54-portamento-control.mid", Plausible, 5.5},
    {"test-control-7c-omni-mode-off.mid", Plausible, 2.5},
    {"test-control-7d-omni-mode-on.mid", Plausible, 2.5},
    {"test-control-7e-mono-mode-on.mid", Plausible, 2.5},
    {"test-control-7f-poly-mode-on.mid", Plausible, 2.5},
    {"test-corrupt-file-extra-byte.mid", 4000, 0},
    {"test-corrupt-file-missing-byte.mid", 4000, 0},
    {"test-empty-file.mid", Refused, 0},
    {"test-empty.mid", 0, 0}, // only an end of track at tick 0
    {"test-gm2-doggy-78-00-38-4c.mid", Plausible, 4.0},
    {"test-gm2-doggy-79-01-7b.mid", Plausible, 3.5},
    {"test-gs-doggy-01-00-7b.mid", Plausible, 3.5},
    {"test-illegal-message-all.mid", 4000, 0},
    {"test-illegal-message-f1-xx.mid", 4000, 0},
    {"test-illegal-message-f2-xx-xx.mid", 4000, 0},
    {"test-illegal-message-f3-xx.mid", 4000, 0},
    {"test-illegal-message-f4.mid", 4000, 0},
    {"test-illegal-message-f5.mid", 4000, 0},
    {"test-illegal-message-f6.mid", 4000, 0},
    {"test-illegal-message-f8.mid", 4000, 0},
    {"test-illegal-message-f9.mid", 4000, 0},
    {"test-illegal-message-fa.mid", 4000, 0},
    {"test-illegal-message-fb.mid", 4000, 0},
    {"test-illegal-message-fc.mid", 4000, 0},
    {"test-illegal-message-fd.mid", 4000, 0},
    {"test-illegal-message-fe.mid", 4000, 0},
    {"test-karaoke-kar.mid", 10600, 0}, // 1590 ticks at division 100 and 666667 us
    {"test-multichannel-chords-0.mid", Plausible, 7.0},
    {"test-multichannel-chords-1.mid", Plausible, 7.0},
    {"test-multichannel-chords-2.mid", Plausible, 7.0},
    {"test-multichannel-chords-3.mid", Plausible, 7.0},
    {"test-non-midi-track.mid", 4000, 0},
    {"test-not-a-midi-file.mid", Refused, 0},
    {"test-note-on-velocity.mid", Plausible, 7.5},
    {"test-rpn-00-00-pitch-bend-range.mid", Plausible, 31.7},
    {"test-rpn-00-01-fine-tuning.mid", Plausible, 15.6},
    {"test-rpn-00-02-coarse-tuning.mid", Plausible, 7.0},
    {"test-rpn-00-05-modulation-depth-range.mid", Plausible, 19.2},
    {"test-running-status-metaevent.mid", 4000, 0},
    {"test-running-status-sysex.mid", 4000, 0},
    {"test-silence-all-notes-off.mid", Plausible, 7.0},
    {"test-silence-end-of-track.mid", 5000, 0}, // 960 ticks carried by the end of track
    {"test-silence-text-metaevent.mid", Plausible, 7.0},
    {"test-smpte-offset.mid", Plausible, 7.0},
    {"test-sysex-7e-06-01-id-request.mid", Plausible, 2.5},
    {"test-sysex-7e-09-01-gm1-enable.mid", Plausible, 2.5},
    {"test-sysex-7e-09-02-gm-disable.mid", Plausible, 2.5},
    {"test-sysex-7e-09-03-gm2-enable.mid", Plausible, 2.5},
    {"test-sysex-7f-04-03-master-fine-tuning.mid", Plausible, 5.5},
    {"test-sysex-7f-04-04-master-coarse-tuning.mid", Plausible, 7.0},
    {"test-sysex-7x-08-0x-scale-tuning.mid", Plausible, 37.0},
    {"test-sysex-gs-40-1x-15-drum-part-change.mid", Plausible, 10.0},
    {"test-sysex-gs-40-1x-4x-scale-tuning.mid", Plausible, 4.5},
    {"test-track-length.mid", 1500, 0}, // 96 ticks of note, 192 of silence
    {"test-vlq-2-byte.mid", 4000, 0},
    {"test-vlq-3-byte.mid", 4000, 0},
    {"test-vlq-4-byte.mid", 4000, 0},
    {"test-xg-doggy-40-00-30.mid", Plausible, 6.5},
    {"test-xg-doggy-7e-00-00-54.mid", Plausible, 4.5},
};

// The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this name does not survive a trip
// through QString. It is handled as native bytes wherever it is used, both when the file is made
// and when it is removed.
const QByteArray NotUtf8Name = "bad \xFF\xFE name.mid";

} // namespace

// Qt Test calls the private slots by name: initTestCase() first, cleanupTestCase() last, and each
// function ending in _data before its test. A renamed pair must keep matching names, or the test
// loses its rows.
class TstSmf : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void conformance_data();
    void conformance();
    void conformanceScales_data();
    void conformanceScales();

    void events_data();
    void events();
    void lengths_data();
    void lengths();
    void frames_data();
    void frames();
    void handBuiltTempoMap();
    void texts();

    void damaged_data();
    void damaged();
    void everyCutAndFlipIsSafe_data();
    void everyCutAndFlipIsSafe();

    void load_data();
    void load();

private:
    // Filled by load_data() and removed with the test object, after cleanupTestCase() has taken
    // out the one file it could not remove itself.
    QTemporaryDir m_dir;
};

// A failure here keeps the other tests from running, so a missing conformance folder is reported
// once and not row by row.
void TstSmf::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(skipConformance() || QDir(conformanceDir()).exists(),
             "QUAVORIN_CONFORMANCE_DIR not set or missing");
}

// QTemporaryDir removes through QString names, which cannot name a file whose name is not
// UTF-8: that one goes by its native bytes.
void TstSmf::cleanupTestCase()
{
    ::unlink((QFile::encodeName(m_dir.path()) + "/" + NotUtf8Name).constData());
}

// Makes a row for each table entry and for each .mid file found in the folder, so the table and
// the folder cannot drift apart unnoticed. Skipping in a data function skips its test too.
void TstSmf::conformance_data()
{
    if (skipConformance())
        QSKIP(conformanceMissing());
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("exactMs");
    QTest::addColumn<double>("playedS");

    const QDir dir(conformanceDir());
    QStringList files = dir.entryList({"*.mid"}, QDir::Files, QDir::Name);
    for (const Conformance& c : conformanceFiles) {
        // A file named in the table but gone from the folder fails its row.
        QTest::newRow(c.name) << dir.filePath(c.name) << c.exactMs << c.playedS;
        // What is left in the list after the loop is in the folder but not in the table.
        files.removeAll(c.name);
    }
    // The length -3 is used by no table entry and only marks a file without an expectation; the
    // test rejects it before it loads anything.
    for (const QString& f : files) // a file the table does not know fails its row
        QTest::newRow(qPrintable(f)) << dir.filePath(f) << qint64(-3) << 0.0;
}

void TstSmf::conformance()
{
    QFETCH(QString, path);
    QFETCH(qint64, exactMs);
    QFETCH(double, playedS);
    // Both checks come before loading, so that an unknown or absent file is named as such and is
    // not mistaken for one the reader refused.
    QVERIFY2(exactMs != -3, "no expectation for this file");
    QVERIFY2(QFile::exists(path), "file missing");

    const std::optional<smf::Song> song = smf::load(QFile::encodeName(path));
    // A refused file skips these checks, and the comparison of lengths below decides whether
    // refusal was right.
    if (song) {
        QCOMPARE(songFault(*song, size_t(QFileInfo(path).size())), std::string());
        QCOMPARE(trackFault(*Track::prepare(*song, 44100)), std::string());
    }
    const qint64 ms = song ? song->lengthMs() : Refused;
    if (exactMs != Plausible) {
        QCOMPARE(ms, exactMs);
    } else {
        // Takes FluidSynth's tail off the playing time, with some room on both sides. For 7.5 s
        // played, the length must lie from 2000 to 6500 ms. For 2.5 s the lower bound falls to
        // -3000, so there the test for more than 0 is what rejects an empty song.
        QVERIFY2(ms > 0 && ms <= qint64((playedS - 1) * 1000) &&
                     ms >= qint64((playedS - 5.5) * 1000),
                 qPrintable(QString("length %1 ms against %2 s played").arg(ms).arg(playedS)));
    }
}

// Files whose own text says "You must hear a C-Major scale": exactly those eight notes must
// come out, whatever damage or oddity the file carries.
void TstSmf::conformanceScales_data()
{
    if (skipConformance())
        QSKIP(conformanceMissing());
    QTest::addColumn<QString>("name");
    // Each of these files also stands in the table above with a length of 4000 ms. That alone
    // would not show a wrong, lost or extra note, so the notes are compared here.
    for (const char* name : {"test-c-major-scale.mid",
                             "test-corrupt-file-extra-byte.mid",
                             "test-corrupt-file-missing-byte.mid",
                             "test-illegal-message-all.mid",
                             "test-illegal-message-f1-xx.mid",
                             "test-illegal-message-f2-xx-xx.mid",
                             "test-illegal-message-f3-xx.mid",
                             "test-illegal-message-f4.mid",
                             "test-illegal-message-f5.mid",
                             "test-illegal-message-f6.mid",
                             "test-illegal-message-f8.mid",
                             "test-illegal-message-f9.mid",
                             "test-illegal-message-fa.mid",
                             "test-illegal-message-fb.mid",
                             "test-illegal-message-fc.mid",
                             "test-illegal-message-fd.mid",
                             "test-illegal-message-fe.mid",
                             "test-non-midi-track.mid",
                             "test-running-status-metaevent.mid",
                             "test-running-status-sysex.mid",
                             "test-vlq-2-byte.mid",
                             "test-vlq-3-byte.mid",
                             "test-vlq-4-byte.mid"})
        QTest::newRow(name) << QString(name);
}

void TstSmf::conformanceScales()
{
    QFETCH(QString, name);
    const std::optional<smf::Song> song =
        smf::load(QFile::encodeName(QDir(conformanceDir()).filePath(name)));
    QVERIFY(song);
    QList<int> keys;
    for (const smf::Event& e : song->events) {
        // A note-on with velocity 0 is a release in MIDI, so counting it would list a key twice in
        // files that end their notes that way.
        if ((e.status & 0xF0) == 0x90 && e.b > 0)
            keys << e.a;
    }
    QCOMPARE(keys, QList<int>({60, 62, 64, 65, 67, 69, 71, 72}));
}

// In these rows raw() writes a delta time and then the given bytes, while data() writes bytes as
// they are, so its hex strings contain their own delta times. The expected text is in the form
// that describe() gives.
void TstSmf::events_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");

    // The bytes 60, 0 have no status of their own and take over 0x90, so the release shows as a
    // note-on with velocity 0 ("903C00").
    QTest::newRow("running status") << MidiWriter()
                                           .track()
                                           .noteOn(0, 0, 60, 100)
                                           .raw(96, {60, 0})
                                           .raw(0, {62, 100})
                                           .endOfTrack()
                                           .bytes()
                                    << "0:903C64 96:903C00 96:903E64 96:FF2F";
    // The running status outlives both the text event and the system exclusive: 62 and 64 are
    // still read as notes under 0x90. The closing F7 belongs to the payload.
    QTest::newRow("running status across meta and sysex")
        << MidiWriter()
               .track()
               .noteOn(0, 0, 60, 100)
               .meta(0, 0x01, "a")
               .raw(0, {62, 100})
               .sysex(0, {0x7E, 0xF7})
               .raw(0, {64, 100})
               .bytes()
        << "0:903C64 0:FF01:61 0:903E64 0:F0:7EF7 0:904064";
    // Packets are not joined: each F7 packet becomes an event of its own with status F7 and the
    // bytes its length covers, here 00 F7 and then F8.
    QTest::newRow("sysex in packets, F7 escape") << MidiWriter()
                                                        .track()
                                                        .sysex(0, {0x43, 0x12})
                                                        .raw(10, {0xF7, 0x02, 0x00, 0xF7})
                                                        .raw(0, {0xF7, 0x01, 0xF8})
                                                        .bytes()
                                                 << "0:F0:4312 10:F7:00F7 10:F7:F8";
    QTest::newRow("one data byte for program and channel pressure")
        << MidiWriter()
               .track()
               .program(0, 3, 5)
               .raw(0, {6})
               .raw(0, {0xD3, 0x40})
               .raw(0, {0x41})
               .bytes()
        << "0:C305 0:C306 0:D340 0:D341";
    // A bend of 0x2000 is sent as two 7-bit halves, the low one first: 0x00, then 0x40.
    QTest::newRow("pitch bend and controller")
        << MidiWriter().track().pitchBend(0, 1, 0x2000).control(5, 2, 7, 127).bytes()
        << "0:E10040 5:B2077F";
    // After the delta 00 come 3C 64 60 with no status to belong to. They are passed over up to
    // 0x90, which starts a note still at tick 0; had 60 been read as a delta, the note would be at
    // tick 96.
    QTest::newRow("data before any status is skipped to the next status")
        << MidiWriter().track().data(QByteArray::fromHex("003C6460903C64")).bytes() << "0:903C64";
    // The skipped messages take their own data bytes with them (one for F1 and F3, two for F2), or
    // those would be read as notes. Their delta times still count: the 10 before F8 moves the next
    // note to tick 10.
    QTest::newRow("system common and real-time bytes skipped, running status kept")
        << MidiWriter()
               .track()
               .noteOn(0, 0, 60, 100)
               .raw(0, {0xF1, 0x7F})
               .raw(0, {0xF2, 0x7F, 0x7F})
               .raw(0, {0xF3, 0x01})
               .raw(0, {0xF4})
               .raw(0, {0xF6})
               .raw(10, {0xF8})
               .raw(0, {0xFE})
               .raw(0, {62, 100})
               .bytes()
        << "0:903C64 10:903E64";
    // 90 3C lacks its velocity when 80 arrives, so the note-on is dropped and 80 3C 40 is read
    // whole at the same tick.
    QTest::newRow("status byte inside a message starts the next one")
        << MidiWriter().track().data(QByteArray::fromHex("00903C803C40")).bytes() << "0:803C40";
    QTest::newRow("cut-off message at the end is dropped")
        << MidiWriter().track().noteOn(0, 0, 60, 100).data(QByteArray::fromHex("00903C")).bytes()
        << "0:903C64";
    QTest::newRow("4-byte delta, the largest")
        << MidiWriter().track().noteOn(0x0FFFFFFF, 0, 60, 100).bytes() << "268435455:903C64";
    // 80 80 80 7F is 127 written in four bytes where one would do. Leading zero groups are valid
    // as long as the number fits in four bytes.
    QTest::newRow("non-minimal delta")
        << MidiWriter().track().data(QByteArray::fromHex("8080807F903C64")).bytes() << "127:903C64";
    // The fourth byte still has its top bit set, so the number would need a fifth. Where the next
    // event starts is then unknown, and the track stops with what it had before.
    QTest::newRow("overlong delta ends the track")
        << MidiWriter()
               .track()
               .noteOn(0, 0, 60, 100)
               .data(QByteArray::fromHex("8080808000903C64"))
               .bytes()
        << "0:903C64";
    // The length 8F FF FF 7F is 33554431, but three bytes follow. The event is left out and not
    // shortened to what is there.
    QTest::newRow("meta running past the track is dropped")
        << MidiWriter()
               .track()
               .noteOn(0, 0, 60, 100)
               .data(QByteArray::fromHex("00FF018FFFFF7F616263"))
               .bytes()
        << "0:903C64";
    // Only the length byte of the end of track is missing. Its delta of 0x60 still counts, so the
    // song keeps its 96 ticks.
    QTest::newRow("cut-off end of track still ends it")
        << MidiWriter().track().noteOn(0, 0, 60, 100).data(QByteArray::fromHex("60FF2F")).bytes()
        << "0:903C64 96:FF2F";
    QTest::newRow("nothing after the end of track")
        << MidiWriter().track().noteOn(0, 0, 60, 100).endOfTrack(0).noteOn(0, 0, 62, 100).bytes()
        << "0:903C64 0:FF2F";
    // At tick 10 the first track's note and its end of track both come before the second track's
    // note. Each track's end stays in the merged list, and the first one does not cut off the
    // other track.
    QTest::newRow("tracks merged by tick, ties in track order")
        << MidiWriter(1)
               .track()
               .noteOn(0, 0, 60, 100)
               .noteOn(10, 0, 61, 100)
               .endOfTrack()
               .track()
               .noteOn(0, 1, 70, 100)
               .noteOn(5, 1, 71, 100)
               .noteOn(5, 1, 72, 100)
               .endOfTrack()
               .bytes()
        << "0:903C64 0:914664 5:914764 10:903D64 10:FF2F 10:914864 10:FF2F";
    QTest::newRow("format 0 with two tracks plays both")
        << MidiWriter(0).track().noteOn(5, 0, 60, 100).track().noteOn(0, 1, 70, 100).bytes()
        << "0:914664 5:903C64";
    // At tick 2 the first track's event precedes the third's, although the third track has been in
    // play since tick 0: ties go by a track's place in the file, not by who was read last.
    QTest::newRow("three tracks merged") << MidiWriter(1)
                                                .track()
                                                .noteOn(2, 0, 1, 1)
                                                .track()
                                                .noteOn(1, 0, 2, 2)
                                                .noteOn(2, 0, 3, 3)
                                                .track()
                                                .noteOn(0, 0, 4, 4)
                                                .noteOn(2, 0, 5, 5)
                                                .bytes()
                                         << "0:900404 1:900202 2:900101 2:900505 3:900303";
    // The second track starts where the first one's end of track lies, at tick 96, and not at its
    // last note: its own end then falls at 96 + 48 = 144.
    QTest::newRow("format 2 tracks one after the other") << MidiWriter(2)
                                                                .track()
                                                                .noteOn(0, 0, 60, 100)
                                                                .endOfTrack(96)
                                                                .track()
                                                                .noteOn(0, 0, 62, 100)
                                                                .endOfTrack(48)
                                                                .bytes()
                                                         << "0:903C64 96:FF2F 96:903E64 144:FF2F";
}

void TstSmf::events()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    const std::optional<smf::Song> song = parseChecked(file);
    // A refused file becomes the word "refused", so the comparison fails with readable text and an
    // empty optional is not read.
    QCOMPARE(song ? describe(*song) : QString("refused"), expected);
}

void TstSmf::lengths_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("ms");

    QTest::newRow("quarter at the default tempo") << oneNote() << qint64(500);
    // The end of track lies at 96 + 864 = 960 ticks, ten quarters of 500 ms, so silence after the
    // last note is part of the length.
    QTest::newRow("end of track delta counts")
        << MidiWriter().track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack(864).bytes()
        << qint64(5000);
    // 48 ticks at 500000 us a quarter give 250 ms and 48 at 1000000 give 500 ms.
    QTest::newRow("tempo change halfway") << MidiWriter()
                                                 .track()
                                                 .tempo(0, 500000)
                                                 .noteOn(0, 0, 60, 100)
                                                 .tempo(48, 1000000)
                                                 .noteOff(48, 0, 60)
                                                 .bytes()
                                          << qint64(750);
    // The tempo set by the first track holds for the second one as well: 96 ticks at the default
    // give 500 ms, the next 96 at 250000 us give 250 ms.
    QTest::newRow("tempo on another track") << MidiWriter(1)
                                                   .track()
                                                   .tempo(96, 250000)
                                                   .endOfTrack()
                                                   .track()
                                                   .noteOn(0, 0, 60, 100)
                                                   .noteOff(192, 0, 60)
                                                   .bytes()
                                            << qint64(750);
    QTest::newRow("the later tempo at one tick wins")
        << MidiWriter().track().tempo(0, 1000000).tempo(0, 250000).noteOn(96, 0, 60, 1).bytes()
        << qint64(250);
    QTest::newRow("tempo 0 ignored")
        << MidiWriter().track().tempo(0, 0).noteOn(96, 0, 60, 1).bytes() << qint64(500);
    // One tick at division 3 lasts 166666.67 us; part of a millisecond is cut off, not rounded.
    QTest::newRow("rounded down") << MidiWriter(0, 3).track().endOfTrack(1).bytes() << qint64(166);
    // The end lies at tick 3000, which is 1000 quarters of 1000001 us, or 1000001 ms. If each
    // stretch were cut to whole microseconds, 3000 times 333333 us would give only 999999 ms, so
    // fractions have to be carried across tempo changes.
    QTest::newRow("thousands of tempo changes, no drift") << [] {
        MidiWriter w(0, 3);
        w.track();
        for (int i = 0; i < 3000; ++i)
            w.tempo(i ? 1 : 0, 1000001); // each tick 333333.67 us
        return w.endOfTrack(1).bytes();
    }() << qint64(1000001);
    // 268435455 quarters of 16777215 us come to 4503599342157825 us. Neither this product nor the
    // result in milliseconds fits in 32 bits.
    QTest::newRow("longest delta at the slowest tempo")
        << MidiWriter(0, 1).track().tempo(0, 0xFFFFFF).endOfTrack(0x0FFFFFFF).bytes()
        << qint64(4503599342157);
    QTest::newRow("format 2 lengths add up")
        << MidiWriter(2).track().endOfTrack(96).track().endOfTrack(48).bytes() << qint64(750);
    // 25 frames of 40 ticks make 1000 ticks a second. With SMPTE division a tick is a fixed time,
    // so the tempo event must not change the length.
    QTest::newRow("SMPTE 25 fps x 40: a tick a millisecond, tempo ignored")
        << MidiWriter(0, MidiWriter::smpte(25, 40))
               .track()
               .tempo(0, 1000000)
               .endOfTrack(1000)
               .bytes()
        << qint64(1000);
    QTest::newRow("SMPTE 24 fps x 1")
        << MidiWriter(0, MidiWriter::smpte(24, 1)).track().endOfTrack(48).bytes() << qint64(2000);
    QTest::newRow("SMPTE 30 fps x 80")
        << MidiWriter(0, MidiWriter::smpte(30, 80)).track().endOfTrack(2400).bytes()
        << qint64(1000);
    QTest::newRow("SMPTE 29.97 drop frame") // 2997 frames of 1001/30000 s: 99999.9 ms
        << MidiWriter(0, MidiWriter::smpte(29, 4)).track().endOfTrack(4 * 2997).bytes()
        << qint64(99999);
}

void TstSmf::lengths()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, ms);
    const std::optional<smf::Song> song = parseChecked(file);
    QCOMPARE(song ? song->lengthMs() : Refused, ms);
}

void TstSmf::frames_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<quint64>("tick");
    QTest::addColumn<int>("rate");
    QTest::addColumn<qint64>("frames");

    const QByteArray halfway =
        MidiWriter().track().noteOn(0, 0, 60, 100).tempo(48, 1000000).noteOff(48, 0, 60).bytes();
    QTest::newRow("quarter at 44100") << oneNote() << quint64(96) << 44100 << qint64(22050);
    // One tick is 1/192 s, or 5208.33 us. Cut to 5208 us first, it would give 249 frames, so the
    // frame has to come from the unrounded time.
    QTest::newRow("one tick at 48000, exact") << oneNote() << quint64(1) << 48000 << qint64(250);
    // 44100 / 192 is 229.69.
    QTest::newRow("one tick at 44100, rounded down")
        << oneNote() << quint64(1) << 44100 << qint64(229);
    QTest::newRow("after a tempo change") << halfway << quint64(96) << 44100 << qint64(33075);
    // The last tempo goes on beyond the final event: 0.25 s for the first 48 ticks and 1 s for the
    // other 96, so 1.25 s in all.
    QTest::newRow("past the last event") << halfway << quint64(144) << 44100 << qint64(55125);
    // One frame lasts 1001/30000 s, which is 1601.6 sample frames at 48000.
    QTest::newRow("29.97 drop frame")
        << MidiWriter(0, MidiWriter::smpte(29, 1)).track().endOfTrack(1).bytes() << quint64(1)
        << 48000 << qint64(1601);
    // A rate of 0 gives frame 0.
    QTest::newRow("no sample rate") << oneNote() << quint64(96) << 0 << qint64(0);
}

void TstSmf::frames()
{
    QFETCH(QByteArray, file);
    QFETCH(quint64, tick);
    QFETCH(int, rate);
    QFETCH(qint64, frames);
    const std::optional<smf::Song> song = parseChecked(file);
    QVERIFY(song);
    QCOMPARE(song->frameAt(tick, rate), frames);
}

// A map set by hand gives the same times before retime() as after it, from tick 0 even when
// the map starts later.
void TstSmf::handBuiltTempoMap()
{
    smf::Song song;
    song.division = 96;
    // No entry covers ticks 0 to 95, so the default tempo fills them: tick 96 is at 500 ms, 192 at
    // 500 + 250 = 750, and 288 at 750 + 1000 = 1750.
    song.tempo = {{96, 250000}, {192, 1000000}};
    const QList<qint64> expected{500, 750, 1750};
    QList<qint64> before, after;
    // Read before retime(), so msAt() has to give right times from a map that was only assigned.
    for (uint64_t tick : {96, 192, 288})
        before << song.msAt(tick);
    song.retime();
    for (uint64_t tick : {96, 192, 288})
        after << song.msAt(tick);
    QCOMPARE(before, expected);
    QCOMPARE(after, expected);
}

// Text and lyric events of all tracks, with their ticks, in play order; other meta texts
// (track names) are not kept.
void TstSmf::texts()
{
    // The deltas 0, 0, 20 and 10 put the first track's last text at tick 30. The second track's
    // lyric at tick 5 must come between the texts at 0 and 20, so the texts are merged like the
    // events.
    const QByteArray file = MidiWriter(1)
                                .track()
                                .meta(0, 0x03, "Words")
                                .meta(0, 0x01, "@TTitle")
                                .meta(20, 0x01, "\\Ma")
                                .meta(10, 0x01, "/ry \xE9\xFF")
                                .track()
                                .meta(5, 0x05, "la")
                                .noteOn(0, 0, 60, 100)
                                .bytes();
    const std::optional<smf::Song> song = parseChecked(file);
    QVERIFY(song);
    QStringList texts;
    // Compared in hex because the bytes E9 FF are not UTF-8: a song's text is kept byte for byte,
    // and converting it to a string here could hide a change.
    for (const smf::Text& t : song->texts)
        texts << QString("%1:%2:").arg(t.tick).arg(t.type) +
                     QString::fromLatin1(QByteArray::fromStdString(t.text).toHex());
    QCOMPARE(texts,
             QStringList({"0:1:40545469746c65", "5:5:6c61", "20:1:5c4d61", "30:1:2f727920e9ff"}));
}

void TstSmf::damaged_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("events"); // -1: refused

    // Its header takes 14 bytes and the track's header 8 more, so the cuts below at 12 and 20
    // bytes fall inside the first and the second.
    const QByteArray good = oneNote();
    MidiWriter w;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("text") << QByteArray("This is not a MIDI file at all.\n") << -1;
    QTest::newRow("MThd only") << MidiWriter().bytes() << -1;
    QTest::newRow("header cut short") << good.left(12) << -1;
    QTest::newRow("header length below 6") << note(MidiWriter().headerLength(4)).bytes() << -1;
    QTest::newRow("division 0") << note(MidiWriter(0, 0)).bytes() << -1;
    QTest::newRow("SMPTE with no ticks per frame")
        << note(MidiWriter(0, MidiWriter::smpte(25, 0))).bytes() << -1;
    // A well-formed header is not enough: a file that yields no event at all is refused, here and
    // in the next row.
    QTest::newRow("empty track") << MidiWriter().track().bytes() << -1;
    QTest::newRow("overlong number before the first event")
        << MidiWriter().track().data(QByteArray::fromHex("FFFFFFFF7F903C64")).bytes() << -1;
    QTest::newRow("a track header cut short") << good.left(20) << -1;

    // The cut takes the end of track and the last byte of the release from the second track, which
    // leaves its note-on: 3 + 1 events.
    QTest::newRow("truncated last track") << note(note(w)).bytes().chopped(5) << 4;
    QTest::newRow("missing end of track")
        << MidiWriter().track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).bytes() << 2;
    QTest::newRow("chunk length past the end of the file")
        << note(MidiWriter()).chunkLength(1000).bytes() << 3;
    QTest::newRow("chunk length 0xFFFFFFFF")
        << note(MidiWriter()).chunkLength(0xFFFFFFFF).bytes() << 3;
    // The first track claims to reach far over the second. Its end of track stops it all the same,
    // and the second track is still found after it.
    QTest::newRow("chunk length past the end, another track after the end of track")
        << note(note(MidiWriter(1)).chunkLength(0xFFFF)).bytes() << 6;
    // Four bytes hold just the first note-on, delta included. What follows is outside the chunk
    // and is passed over in the search for the next one.
    QTest::newRow("chunk length too short: the rest is junk")
        << note(MidiWriter()).chunkLength(4).bytes() << 1;
    QTest::newRow("junk between chunks")
        << note(note(MidiWriter(1)).junk(QByteArray("\x01\x02garbage\xFF", 11))).bytes() << 6;
    QTest::newRow("unknown chunk") << note(MidiWriter().chunk("XFIH", "abc")).bytes() << 3;
    // Skipping by the declared length would pass the end of the file and lose the track, so the
    // reader has to look for the track itself.
    QTest::newRow("unknown chunk with a length past the end")
        << note(MidiWriter().junk(QByteArray("Junk\xFF\xFF\xFF\xFFsome bytes"))).bytes() << 3;
    QTest::newRow("stray byte after the last chunk") << good + '*' << 3;
    // The tracks present in the file count, not the number in the header, be it too high or, as in
    // the next row, 0.
    QTest::newRow("track count far larger than present")
        << note(MidiWriter().trackCount(65535)).bytes() << 3;
    QTest::newRow("track count 0") << note(MidiWriter().trackCount(0)).bytes() << 3;
    QTest::newRow("header length 0xFFFFFFFF")
        << note(MidiWriter().headerLength(0xFFFFFFFF)).bytes() << 3;
    // Fourteen extra header bytes are announced but the track begins at once. Jumping over them
    // would miss its start.
    QTest::newRow("header length 20, track right after 6")
        << note(MidiWriter().headerLength(20)).bytes() << 3;
    // The track begins after 4 extra bytes, at byte 18, but the header claims to end at 8 + 26 =
    // 34, inside that track's data. Both tracks must be found, so the jump may not pass over a
    // track's start.
    QTest::newRow("header length leading into the first track")
        << note(note(MidiWriter(1).headerLength(26).junk(QByteArray(4, 0)))).bytes() << 6;
    QTest::newRow("header of 10 bytes")
        << note(MidiWriter().headerLength(10).junk(QByteArray(4, 0))).bytes() << 3;
    QTest::newRow("unknown format read as format 1") << oneNote(7) << 3;
    QTest::newRow("huge declared sysex length")
        << MidiWriter()
               .track()
               .noteOn(0, 0, 60, 100)
               .data(QByteArray::fromHex("00F08FFFFF7F7E7F"))
               .bytes()
        << 1;
    QTest::newRow("RMID wrapper") << MidiWriter::rmid(good) << 3;
    QTest::newRow("RMID, data length past the end") << MidiWriter::rmid(good, 100000) << 3;
    // The data length would cover just the first 4 bytes of the song, yet all three events are
    // expected: the song inside is read by its own chunks.
    QTest::newRow("RMID, data length too short") << MidiWriter::rmid(good, 4) << 3;
    // The byte count is given because the literal contains zeros, at which a plain conversion to
    // QByteArray would stop.
    QTest::newRow("RMID followed by an INFO list")
        << MidiWriter::rmid(good) + QByteArray("LIST\x0C\0\0\0INFOINAM\0\0\0\0", 20) << 3;
    QTest::newRow("RMID without a data chunk")
        << QByteArray("RIFF\x10\0\0\0RMIDLIST\x04\0\0\0INFO", 24) << -1;
    // A complete song follows the RIFF header, but the form type is not RMID, so the file is
    // refused and not searched for a track.
    QTest::newRow("RIFF of another kind") << QByteArray("RIFF\x04\0\0\0WAVE", 12) + good << -1;
}

void TstSmf::damaged()
{
    QFETCH(QByteArray, file);
    QFETCH(int, events);
    const std::optional<smf::Song> song = parseChecked(file);
    // Counts ends of track too, so one whole track of the fixture gives 3. A refusal is -1, apart
    // from any real count.
    QCOMPARE(song ? int(song->events.size()) : -1, events);
}

// Every prefix of a file, and the file with any one byte replaced by a value that means
// something to the reader, parses without fault: no crash, no hang, sane results.
void TstSmf::everyCutAndFlipIsSafe_data()
{
    QTest::addColumn<QByteArray>("file");
    // Puts tempo, text, system exclusive, running status, an F7 packet and a two-byte delta
    // (0x3FFF) in a few dozen bytes, so that cuts and changed bytes hit many kinds of structure at
    // little cost.
    QTest::newRow("fixture") << MidiWriter(1)
                                    .track()
                                    .tempo(0, 400000)
                                    .meta(0, 0x01, "@Ttitle")
                                    .sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
                                    .noteOn(0, 0, 60, 100)
                                    .raw(0x3FFF, {62, 100})
                                    .endOfTrack()
                                    .track()
                                    .program(0, 1, 5)
                                    .pitchBend(10, 1, 0x3FFF)
                                    .raw(0, {0xF7, 0x01, 0xF8})
                                    .endOfTrack(1)
                                    .bytes();
    QTest::newRow("RMID") << MidiWriter::rmid(oneNote());
    if (!skipConformance()) {
        QFile kar(QDir(conformanceDir()).filePath("test-karaoke-kar.mid"));
        QVERIFY(kar.open(QIODevice::ReadOnly));
        QTest::newRow("karaoke") << kar.readAll();
    }
}

void TstSmf::everyCutAndFlipIsSafe()
{
    QFETCH(QByteArray, file);
    // Goes from the empty file up to and including the whole one. Refusal is a fine outcome for
    // any of them; parseChecked() fails the test only when a song it did get is inconsistent.
    for (qsizetype n = 0; n <= file.size(); ++n)
        parseChecked(file.left(n));
    for (qsizetype i = 0; i < file.size(); ++i) {
        // The edges of what a byte can mean: 00 and 7F are the smallest and largest data bytes and
        // end a number, 80 is the lowest status and also continues a number, F0 and F7 open
        // packets and FF a meta event. Each position takes six parses, so a longer fixture costs
        // time quadratically.
        for (char b : {'\x00', '\x7F', '\x80', '\xF0', '\xF7', '\xFF'}) {
            QByteArray changed = file;
            changed[i] = b;
            parseChecked(changed);
        }
    }
    // The sweeps do not stop at the first fault, since parseChecked() only records it.
    QVERIFY(!QTest::currentTestFailed());
}

void TstSmf::load_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<smf::LoadError>("error"); // None: it loads

    // Paths are kept as native bytes throughout, as a QString could not carry the name that is not
    // UTF-8.
    const QByteArray dir = QFile::encodeName(m_dir.path()) + '/';
    // Built in a lambda called on the spot, so the writer can be filled and then be const for all
    // the files saved from it.
    const MidiWriter song = [] {
        MidiWriter w;
        note(w);
        return w;
    }();

    QVERIFY(song.save(dir + "plain.mid"));
    QTest::newRow("regular file") << dir + "plain.mid" << smf::LoadError::None;
    QVERIFY(song.save(dir + "sp ace \xC3\xA9t\xC3\xA9.kar"));
    QTest::newRow("spaces and UTF-8")
        << dir + "sp ace \xC3\xA9t\xC3\xA9.kar" << smf::LoadError::None;
    QVERIFY(song.save(dir + NotUtf8Name));
    QTest::newRow("name not UTF-8") << dir + NotUtf8Name << smf::LoadError::None;
    QVERIFY(::symlink((dir + "plain.mid").constData(), (dir + "link.mid").constData()) == 0);
    QTest::newRow("symbolic link to a file") << dir + "link.mid" << smf::LoadError::None;

    QTest::newRow("missing") << dir + "missing.mid" << smf::LoadError::Missing;
    // Here a path component is a regular file where a directory is needed; this counts as missing,
    // not as the wrong kind of file.
    QTest::newRow("below a file") << dir + "plain.mid/x.mid" << smf::LoadError::Missing;
    QVERIFY(QDir().mkdir(m_dir.filePath("folder.mid")));
    QTest::newRow("folder") << dir + "folder.mid" << smf::LoadError::NotRegularFile;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The loader
    // has to turn it down without waiting, or the test hangs.
    QVERIFY(::mkfifo((dir + "fifo.mid").constData(), 0600) == 0);
    QTest::newRow("FIFO with no writer, at once")
        << dir + "fifo.mid" << smf::LoadError::NotRegularFile;
    // Reading this device never reaches an end, so it has to be refused by its kind, before its
    // content is read.
    QTest::newRow("character device") << QByteArray("/dev/zero") << smf::LoadError::NotRegularFile;
    const auto write = [](const QByteArray& path, const QByteArray& bytes) {
        QFile f(QFile::decodeName(path));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QVERIFY(write(dir + "text.mid", "not a MIDI file"));
    QTest::newRow("not MIDI") << dir + "text.mid" << smf::LoadError::NothingPlayable;
    QVERIFY(write(dir + "empty.mid", {}));
    QTest::newRow("empty") << dir + "empty.mid" << smf::LoadError::NothingPlayable;

    // Sparse files: a real song at the start, zeros after it, up to and past the limit.
    const std::pair<const char*, int64_t> sparse[] = {{"limit.mid", smf::MaxFileSize},
                                                      {"over.mid", smf::MaxFileSize + 1}};
    for (const auto& [name, size] : sparse) {
        QVERIFY(song.save(dir + name));
        // Opened without O_TRUNC, so the song just saved stays at the start and ftruncate() only
        // adds zeros behind it.
        const int fd = ::open((dir + name).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QVERIFY(::ftruncate(fd, off_t(size)) == 0);
        ::close(fd);
    }
    // The limit itself is still allowed; one byte more is not. The zeros after the last track do
    // not spoil the song.
    QTest::newRow("file at the size limit") << dir + "limit.mid" << smf::LoadError::None;
    QTest::newRow("file over the size limit") << dir + "over.mid" << smf::LoadError::TooLarge;
}

void TstSmf::load()
{
    QFETCH(QByteArray, path);
    QFETCH(smf::LoadError, error);
    // Starts as something other than None, so a successful load that leaves the error unset fails
    // the comparison below.
    smf::LoadError why = smf::LoadError::Missing;
    QCOMPARE(smf::load(path, &why).has_value(), error == smf::LoadError::None);
    QCOMPARE(why, error);
    // The error pointer may be left out, and the outcome must be the same without it.
    QCOMPARE(smf::load(path).has_value(), error == smf::LoadError::None);
}

// Gives the program a main() with a QCoreApplication, so it runs without a display.
QTEST_GUILESS_MAIN(TstSmf)
#include "tst_smf.moc"
