#include "conformance.h"
#include "midiwriter.h"
#include "mmc.h"
#include "synth.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <unistd.h>

// The device reads a preset's samples only when it is pinned, never while it renders: every
// file is played through the manual clock with the default SoundFont, from its start and from
// its middle, and the SoundFont's file calls made while rendering are counted.
class TstPresets : public QObject
{
    Q_OBJECT

    static constexpr int Rate = 44100;
    static constexpr int Period = 512;

    QTemporaryDir m_dir;
    int m_files = 0;

    QByteArray save(const QByteArray& file)
    {
        const QByteArray path =
            QFile::encodeName(m_dir.filePath(QString::number(++m_files) + QStringLiteral(".mid")));
        QFile f(QFile::decodeName(path));
        if (f.open(QIODevice::WriteOnly))
            f.write(file);
        return path;
    }
    // Opens and plays `path` from `from` and renders up to `ms` of it, a period at a time as an
    // audio driver would; the peak of what sounded.
    static float play(Mmc& mmc, const QByteArray& path, qint32 from, int ms)
    {
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(from);
        mmc.setCommand("Play");
        float peak = 0;
        for (int64_t left = int64_t(ms) * Rate / 1000; left > 0 && mmc.Mode() == Mmc::ModePlaying;
             left -= Period) {
            mmc.advance(Period);
            for (float s : mmc.renderedSamples())
                peak = std::max(peak, std::fabs(s));
        }
        return peak;
    }
    static Mmc::Options manual(const QString& soundFont = {})
    {
        Mmc::Options o;
        o.output = Mmc::Output::Manual;
        o.soundFont = soundFont;
        return o;
    }

private Q_SLOTS:
    void initTestCase();
    void noReadWhileRendering_data();
    void noReadWhileRendering();
    void cachedTracksReadNothing();
    void damagedSoundFont();
};

void TstPresets::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (Synth::findDefaultSoundFont().isEmpty())
        QSKIP("no SoundFont installed");
}

void TstPresets::noReadWhileRendering_data()
{
    QTest::addColumn<QByteArray>("path");

    // The conformance files where they are beside the clone (always in CI); the fixtures below
    // in any case.
    if (!skipConformance()) {
        const QDir conformance(conformanceDir());
        QVERIFY2(conformance.exists(), conformanceMissing());
        for (const QString& name : conformance.entryList({"*.mid"}, QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(name)) << QFile::encodeName(conformance.filePath(name));
    }

    // A note on `channel` after each change, so that the preset is heard too.
    auto note = [](MidiWriter& w, uint8_t channel) -> MidiWriter& {
        return w.noteOn(0, channel, 60, 100).noteOff(48, channel, 60);
    };
    {
        MidiWriter w;
        w.track();
        for (uint8_t ch = 0; ch < 16; ++ch)
            note(w.program(0, ch, uint8_t(ch * 8 + 1)), ch);
        QTest::newRow("a program on every channel") << save(w.endOfTrack().bytes());
    }
    {
        // Banks the SoundFont has (8: variations), lacks (50: 0:program), and a program
        // that neither bank has on a melodic channel.
        MidiWriter w;
        w.track().control(0, 0, 0, 8).program(0, 0, 4);
        note(w, 0).control(0, 0, 0, 50).program(0, 0, 20);
        note(w, 0).control(0, 1, 0, 127).control(0, 1, 32, 5).program(0, 1, 56);
        note(w, 1).control(0, 0, 0, 0).program(0, 0, 80);
        QTest::newRow("bank selects, present and missing") << save(note(w, 0).endOfTrack().bytes());
    }
    {
        MidiWriter w;
        w.track();
        for (uint8_t kit : {8, 16, 25, 40, 48, 99, 127})
            note(w.program(0, 9, kit), 9).control(0, 9, 0, 3);
        QTest::newRow("drum kits, present and missing") << save(w.endOfTrack().bytes());
    }
    {
        // GS reset; part 2 (channel 1) used for rhythm, a kit on it, then melodic again.
        MidiWriter w;
        w.track().sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
        w.program(0, 1, 30);
        note(w, 1).sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x12, 0x15, 0x01, 0x18, 0xF7});
        note(w.program(0, 1, 25), 1);
        w.sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x12, 0x15, 0x00, 0x19, 0xF7});
        note(w.program(0, 1, 70), 1);
        // Channel 9 made melodic keeps the drum bank: 128:program, else 0:program.
        w.sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x00, 0x1B, 0xF7});
        note(w.program(0, 9, 90), 9);
        QTest::newRow("GS rhythm parts") << save(w.endOfTrack().bytes());
    }
    {
        // XG: bank select MSB 127 makes a drum channel, the LSB picks a melodic bank.
        MidiWriter w;
        w.track().sysex(0, {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7});
        note(w.control(0, 3, 0, 127).program(0, 3, 32), 3);
        note(w.control(0, 3, 0, 0).control(0, 3, 32, 8).program(0, 3, 6), 3);
        note(w.control(0, 9, 0, 0).program(0, 9, 12), 9);
        // GM on: bank selects are ignored.
        w.sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
        note(w.control(0, 4, 0, 8).program(0, 4, 11), 4);
        QTest::newRow("XG, then GM") << save(w.endOfTrack().bytes());
    }
}

// Once from the start to its end (at most 8 s of it) and once from its middle (the chase).
void TstPresets::noReadWhileRendering()
{
    QFETCH(QByteArray, path);
    static Mmc mmc(manual()); // one device for every file, as the jukebox has
    QVERIFY(mmc.waitUntilReady(120000));
    QVERIFY(mmc.hasSoundFont());

    const uint64_t before = Synth::renderThreadReads();
    play(mmc, path, 0, 8000);
    play(mmc, path, mmc.Length() / 2, 1000);
    mmc.setCommand("Close");
    mmc.advance(Period);
    QCOMPARE(Synth::renderThreadReads(), before);
}

void TstPresets::cachedTracksReadNothing()
{
    Mmc mmc(manual());
    QVERIFY(mmc.waitUntilReady(120000));
    auto track = [this](uint8_t program) {
        MidiWriter w;
        w.track().program(0, 0, program).noteOn(0, 0, 60, 100).noteOff(96, 0, 60);
        return save(w.endOfTrack().bytes());
    };
    const QByteArray a = track(40), b = track(41);

    uint64_t reads = Synth::sampleReads();
    QVERIFY(play(mmc, a, 0, 2000) > 0.01f);
    QVERIFY2(Synth::sampleReads() > reads, "a new instrument is read when its track opens");
    play(mmc, b, 0, 2000);
    reads = Synth::sampleReads();
    QVERIFY(play(mmc, a, 0, 2000) > 0.01f);
    QCOMPARE(Synth::sampleReads(), reads); // played again

    // Once enough other tracks have played, its samples are let go (when nothing sounds)
    // and read again.
    for (uint8_t p = 42; p < 42 + PresetPinner::CachedTracks + 1; ++p)
        play(mmc, track(p), 0, 2000);
    mmc.setCommand("Close");
    mmc.advance(Rate);
    reads = Synth::sampleReads();
    QVERIFY(play(mmc, a, 0, 2000) > 0.01f);
    QVERIFY(Synth::sampleReads() > reads);
}

// The SoundFont cut short after it loaded: instruments not read before play silently, with
// one warning however many fail; what was read plays on.
void TstPresets::damagedSoundFont()
{
    const QString font = m_dir.filePath("cut.sf2");
    QVERIFY(QFile::copy("/usr/share/sounds/sf2/TimGM6mb.sf2", font) ||
            QFile::copy(QFile::decodeName(Synth::findDefaultSoundFont()), font));
    Mmc mmc(manual(font));
    QVERIFY(mmc.waitUntilReady(120000));
    QVERIFY(mmc.hasSoundFont());
    QVERIFY(::truncate(QFile::encodeName(font).constData(), 4096) == 0);

    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtWarningMsg && message.contains("cannot read all samples"))
                ++warnings;
        });
    auto track = [this](std::initializer_list<uint8_t> programs) {
        MidiWriter w;
        w.track();
        for (uint8_t p : programs)
            w.program(0, 0, p).noteOn(0, 0, 60, 100).noteOff(96, 0, 60);
        return save(w.endOfTrack().bytes());
    };
    const uint64_t reads = Synth::renderThreadReads();
    play(mmc, track({20, 21, 22}), 0, 2000);
    play(mmc, track({30, 31}), 0, 2000);
    const float piano = play(mmc, track({0}), 0, 2000); // read when the SoundFont loaded
    qInstallMessageHandler(previous);
    QCOMPARE(warnings, 1);
    QVERIFY(piano > 0.01f);
    QCOMPARE(Synth::renderThreadReads(), reads);
}

QTEST_GUILESS_MAIN(TstPresets)
#include "tst_presets.moc"
