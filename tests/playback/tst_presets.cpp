#include "conformance.h"
#include "freeaside.h"
#include "loudness.h"
#include "midiwriter.h"
#include "mmc.h"
#include "presetlist.h"
#include "presetlistwriter.h"
#include "presetpinner.h"
#include "sequencer.h"
#include "smf.h"
#include "soundfontfiles.h"
#include "soundfontwriter.h"
#include "synth.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <sys/stat.h>
#include <tuple>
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
    QByteArray m_soundFont; // a real SoundFont's bytes

    // A saved track playing middle C once on each of `programs`, one after another.
    QByteArray notesOf(std::initializer_list<uint8_t> programs)
    {
        MidiWriter w;
        w.track();
        for (uint8_t p : programs)
            w.program(0, 0, p).noteOn(0, 0, 60, 100).noteOff(96, 0, 60);
        return save(w.endOfTrack().bytes());
    }

    QByteArray save(const QByteArray& file)
    {
        QByteArray path =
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
        o.evenLoudness = false; // the files' own level, to compare renders
        o.loudnessCache = QStringLiteral("none");
        return o;
    }

private Q_SLOTS:
    void initTestCase();
    void noReadWhileRendering_data();
    void noReadWhileRendering();
    void cachedTracksReadNothing();
    void damagedSoundFont();
    void presetListsSoundTheSame();
    void narrowedZonesSoundTheSame();
    void twoOctavesReadLittleOfThePiano();
    void presetListRead_data();
    void presetListRead();
    void presetListSurvivesDamage();
    void damagedSoundFontRefused_data();
    void damagedSoundFontRefused();
    void largeInfoReadOnce();
    void changedOnDisk_data();
    void changedOnDisk();
    void abandonedLoad();
    void heldFileSharedAndLetGo();
    void goneTracksLetGoWhileOthersSound();
    void fontGoingLeavesChannelsTheirPresets();
    void pinnedAfterTheTrackWasTaken_data();
    void pinnedAfterTheTrackWasTaken();
    void idleAnalysisHoldsNoSoundFont();
    void restLetsGoOfTracksPlayed_data();
    void restLetsGoOfTracksPlayed();
    void restWaitsForTheVoices();
    void walkCountsInTheTrackFreedAside();
};

void TstPresets::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (SoundFontFiles::findDefault().isEmpty())
        QSKIP("no SoundFont installed");
    // A small real SoundFont to damage (TimGM6mb is 5.7 MB), else the default.
    QFile small(QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2"));
    QFile font(QFile::decodeName(SoundFontFiles::findDefault()));
    QVERIFY(small.open(QIODevice::ReadOnly) || font.open(QIODevice::ReadOnly));
    m_soundFont = small.isOpen() ? small.readAll() : font.readAll();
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

    const uint64_t before = SoundFontFiles::renderThreadReads();
    play(mmc, path, 0, 8000);
    play(mmc, path, mmc.Length() / 2, 1000);
    mmc.setCommand("Close");
    mmc.advance(Period);
    QCOMPARE(SoundFontFiles::renderThreadReads(), before);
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

    uint64_t reads = SoundFontFiles::sampleReads();
    QVERIFY(play(mmc, a, 0, 2000) > 0.01f);
    QVERIFY2(SoundFontFiles::sampleReads() > reads,
             "a new instrument is read when its track opens");
    play(mmc, b, 0, 2000);
    reads = SoundFontFiles::sampleReads();
    QVERIFY(play(mmc, a, 0, 2000) > 0.01f);
    QCOMPARE(SoundFontFiles::sampleReads(), reads); // played again

    // Once enough other tracks have played, its samples are let go (when nothing sounds)
    // and read again.
    for (size_t p = 42; p < 42 + PresetPinner::CachedTracks + 1; ++p)
        play(mmc, track(uint8_t(p)), 0, 2000);
    mmc.setCommand("Close");
    mmc.advance(Rate);
    reads = SoundFontFiles::sampleReads();
    QVERIFY(play(mmc, a, 0, 2000) > 0.01f);
    QVERIFY(SoundFontFiles::sampleReads() > reads);
}

// The SoundFont cut short after it loaded: instruments not read before play silently, with
// one warning however many fail; what was read plays on, and nothing more is read.
void TstPresets::damagedSoundFont()
{
    const QString font = m_dir.filePath("cut.sf2");
    QVERIFY(QFile::copy("/usr/share/sounds/sf2/TimGM6mb.sf2", font) ||
            QFile::copy(QFile::decodeName(SoundFontFiles::findDefault()), font));
    Mmc mmc(manual(font));
    QVERIFY(mmc.waitUntilReady(120000));
    QVERIFY(mmc.hasSoundFont());
    const QByteArray piano = notesOf({0});
    QVERIFY(play(mmc, piano, 0, 2000) > 0.01f);
    QVERIFY(::truncate(QFile::encodeName(font).constData(), 4096) == 0);

    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtWarningMsg && message.contains("has changed on disk"))
                ++warnings;
        });
    const uint64_t reads = SoundFontFiles::renderThreadReads();
    play(mmc, notesOf({20, 21, 22}), 0, 2000);
    play(mmc, notesOf({30, 31}), 0, 2000);
    const float again = play(mmc, piano, 0, 2000); // read before the cut
    qInstallMessageHandler(previous);
    QCOMPARE(warnings, 1);
    QVERIFY(again > 0.01f);
    QCOMPARE(SoundFontFiles::renderThreadReads(), reads);
}

// Each way a SoundFont can be damaged so that it cannot load: refused by the layout check in
// bounded time and memory (a header and gigabytes of zeros among them), with the reason in the
// one line that says so.
void TstPresets::damagedSoundFontRefused_data()
{
    QTest::addColumn<QByteArray>("damage");
    for (const QByteArray& damage : soundFontDamages())
        QTest::newRow(damage.constData()) << damage;
}

void TstPresets::damagedSoundFontRefused()
{
    QFETCH(QByteArray, damage);
    const QString path = m_dir.filePath(QStringLiteral("damaged.sf2"));
    QVERIFY(writeSoundFont(path, damageSoundFont(m_soundFont, damage)));
    const QByteArray native = QFile::encodeName(path);
    QString why;
    QVERIFY(!SoundFontFiles::isSoundFont(native, &why));
    QVERIFY(!why.isEmpty());
    Synth synth;
    QString error;
    QVERIFY(!synth.loadSoundFont(native, &error));
    QVERIFY2(error.contains("is damaged (" + why + ")"), qPrintable(error));
    QVERIFY(!synth.hasSoundFont());
}

// An INFO list of megabytes is read once, with the headers, like a short one: FluidSynth,
// which reads it again for every preset list it loads, gets it from memory.
void TstPresets::largeInfoReadOnce()
{
    const QString path = m_dir.filePath(QStringLiteral("large info.sf2"));
    QVERIFY(writeSoundFont(path, {withLargeInfo(m_soundFont, 3 << 20), 0}));
    const uint64_t reads = SoundFontFiles::headerFileReads();
    Mmc mmc(manual(path));
    QVERIFY(mmc.waitUntilReady(120000));
    QVERIFY(mmc.hasSoundFont());
    MidiWriter w;
    w.track();
    for (uint8_t p : {1, 30, 60})
        w.program(0, 0, p).noteOn(0, 0, 60, 100).noteOff(96, 0, 60);
    QVERIFY(play(mmc, save(w.endOfTrack().bytes()), 0, 2000) > 0.01f);
    QCOMPARE(SoundFontFiles::headerFileReads(), reads);
}

// The SoundFont written over in place while it plays (as `dd conv=notrunc` does) is never
// read again: one warning, what is in memory plays on, and a track that needs an instrument
// not read yet stays silent rather than play the new bytes as noise. Renamed, deleted or
// replaced by another file, the loaded file plays on from its open descriptor.
void TstPresets::changedOnDisk_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("unusable");
    QTest::newRow("written over in place") << "overwrite" << true;
    QTest::newRow("touched") << "touch" << true;
    QTest::newRow("renamed") << "rename" << false;
    QTest::newRow("deleted") << "delete" << false;
    QTest::newRow("replaced by another file") << "replace" << false;
}

void TstPresets::changedOnDisk()
{
    QFETCH(QString, change);
    QFETCH(bool, unusable);
    const QString font = m_dir.filePath(QStringLiteral("changing.sf2"));
    QFile::remove(font);
    QVERIFY(writeSoundFont(font, {m_soundFont, 0}));
    Mmc mmc(manual(font));
    QVERIFY(mmc.waitUntilReady(120000));
    QVERIFY(mmc.hasSoundFont());
    const QByteArray before = notesOf({5});
    QVERIFY(play(mmc, before, 0, 2000) > 0.01f);
    // Paused, and let ring out: the track stays open, so the device does not rest and let go of
    // what it pinned.
    mmc.setCommand("Pause");
    mmc.advance(Rate);

    // Times on disk have the granularity of a clock tick: the change comes well after the load.
    QTest::qWait(20);
    const QByteArray native = QFile::encodeName(font);
    if (change == "overwrite") {
        QFile f(font);
        QVERIFY(f.open(QIODevice::ReadWrite)); // not truncated
        std::mt19937 random(7);
        QByteArray noise(m_soundFont.size(), Qt::Uninitialized);
        for (char& c : noise)
            c = char(random());
        QCOMPARE(f.write(noise), noise.size());
    } else if (change == "touch") {
        QVERIFY(::utimensat(AT_FDCWD, native.constData(), nullptr, 0) == 0);
    } else if (change == "rename") {
        QVERIFY(QFile::rename(font, font + ".old"));
    } else if (change == "delete") {
        QVERIFY(QFile::remove(font));
    } else {
        QVERIFY(QFile::remove(font));
        QVERIFY(writeSoundFont(font, {QByteArray(m_soundFont.size(), 'x'), 0}));
    }

    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
            if (type == QtWarningMsg)
                ++warnings;
        });
    const float changed =
        std::max(play(mmc, notesOf({40, 41}), 0, 2000), play(mmc, notesOf({50, 20, 127}), 0, 2000));
    const float again = play(mmc, before, 0, 2000);
    qInstallMessageHandler(previous);
    QFile::remove(font + ".old");
    QCOMPARE(warnings, unusable ? 1 : 0);
    QVERIFY(again > 0.01f);
    if (unusable)
        QCOMPARE(changed, 0.0f);
    else
        QVERIFY(changed > 0.01f);
}

// A synth whose loads are abandoned (the program quits) reads nothing more: a load fails at
// once and says nothing, and a pin of a new preset fails without a warning.
void TstPresets::abandonedLoad()
{
    const QByteArray font = SoundFontFiles::findDefault();
    Synth early, late;
    QString error = QStringLiteral("unset");
    early.abandonLoad();
    QVERIFY(!early.loadSoundFont(font, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QVERIFY2(late.loadSoundFont(font, &error), qPrintable(error));
    late.abandonLoad();
    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) { ++warnings; });
    PresetSet strings;
    strings.add(0, 48);
    const PinResult result = late.pinPresets(strings, {});
    qInstallMessageHandler(previous);
    QVERIFY(!result.allPinned);
    QCOMPARE(warnings, 0);
}

// FluidSynth given the SoundFont with a preset list of a few presets at a time sounds exactly
// as with its whole list: every preset of the SoundFont, a group at a time, plays the same
// notes on both synths, sample for sample; and both find the same presets and substitutes.
void TstPresets::presetListsSoundTheSame()
{
    Synth whole, listed;
    whole.setLoadWhole(true);
    QString why;
    QVERIFY2(whole.loadSoundFont(SoundFontFiles::findDefault(), &why), qPrintable(why));
    QVERIFY2(listed.loadSoundFont(SoundFontFiles::findDefault(), &why), qPrintable(why));

    // Every bank a bank select reaches, with every program, on a melodic and a drum channel.
    MidiWriter w;
    w.track();
    for (uint8_t bank = 0; bank < 128; ++bank) {
        w.control(0, 0, 0, bank).control(0, 9, 0, bank);
        for (uint8_t program = 0; program < 128; ++program)
            w.program(0, 0, program).program(0, 9, program);
    }
    const std::optional<smf::Song> song = smf::parse(std::span(
        reinterpret_cast<const uint8_t*>(w.endOfTrack().bytes().constData()), w.bytes().size()));
    QVERIFY(song);
    const PresetSet reached = whole.reach().of(*song).presets;
    QVERIFY(reached == listed.reach().of(*song).presets);
    QVERIFY(reached.count() > 100);

    std::vector<std::pair<int, int>> presets;
    reached.forEach([&](int bank, int program) { presets.emplace_back(bank, program); });
    std::vector<float> a(2 * 4096), b(2 * 4096);
    auto render = [&](fluid_synth_t* s, std::vector<float>& out) {
        return fluid_synth_write_float(s, 4096, out.data(), 0, 2, out.data(), 1, 2) == FLUID_OK;
    };
    constexpr size_t Group = 12;
    for (size_t first = 0; first < presets.size(); first += Group) {
        PresetSet group;
        for (size_t i = first; i < std::min(presets.size(), first + Group); ++i)
            group.add(presets[i].first, presets[i].second);
        group |= whole.basePresets();
        QVERIFY(whole.pinPresets(group, {}).allPinned);
        QVERIFY(listed.pinPresets(group, {}).allPinned);
        float peak = 0;
        group.forEach([&](int bank, int program) {
            for (fluid_synth_t* s : {whole.synth(), listed.synth()}) {
                const int ch = bank == 128 ? 9 : 0;
                fluid_synth_cc(s, ch, 0, bank == 128 ? 0 : bank);
                fluid_synth_program_change(s, ch, program);
                for (int key : {36, 48, 60, 72})
                    fluid_synth_noteon(s, ch, key, 30 + key);
            }
            for (int block = 0; block < 12; ++block) {
                if (block == 6)
                    for (fluid_synth_t* s : {whole.synth(), listed.synth()})
                        fluid_synth_all_notes_off(s, -1);
                QVERIFY(render(whole.synth(), a) && render(listed.synth(), b));
                for (float v : a)
                    peak = std::max(peak, std::fabs(v));
                const auto differ = std::mismatch(a.begin(), a.end(), b.begin());
                QVERIFY2(differ.first == a.end(),
                         qPrintable(QStringLiteral("%1:%2 differs at frame %3 of block %4")
                                        .arg(bank)
                                        .arg(program)
                                        .arg((differ.first - a.begin()) / 2)
                                        .arg(block)));
            }
        });
        QVERIFY(peak > 0.05f);
        // Let every voice end, so that the next group replaces this one.
        for (fluid_synth_t* s : {whole.synth(), listed.synth()}) {
            fluid_synth_all_sounds_off(s, -1);
            std::vector<float>& out = s == whole.synth() ? a : b;
            QVERIFY(render(s, out));
        }
    }
    QVERIFY(listed.pinnedPresets().count() < reached.count());
}

namespace {

std::optional<smf::Song> songOf(const QByteArray& bytes)
{
    return smf::parse(
        std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
}

// A synth with its sequencer and pinner on the manual clock, as the device has them.
struct Player
{
    Synth synth;
    Sequencer sequencer;
    PresetPinner pinner{synth, sequencer};
    uint64_t pinRead = 0; // sample bytes read: the SoundFont's load, the tracks' pins

    bool load(const QByteArray& soundFont, bool whole)
    {
        synth.setLoadWhole(whole);
        QString why;
        const uint64_t read = SoundFontFiles::sampleBytesRead();
        if (!synth.loadSoundFont(soundFont, &why))
            return false;
        pinRead += SoundFontFiles::sampleBytesRead() - read;
        sequencer.attachSynth(synth.synth());
        pinner.start(PresetPinner::Inline);
        return true;
    }
    void open(const smf::Song& song)
    {
        const std::shared_ptr<const Track> track = Track::prepare(song, 44100);
        const uint64_t read = SoundFontFiles::sampleBytesRead();
        sequencer.submit(track, true, 0, pinner.prepare(track, 0));
        pinRead += SoundFontFiles::sampleBytesRead() - read;
    }
    // One period; false if a sample was read while it rendered.
    bool render(std::vector<float>& out, int frames)
    {
        uint64_t read = SoundFontFiles::sampleBytesRead();
        pinner.work();
        pinRead += SoundFontFiles::sampleBytesRead() - read;
        read = SoundFontFiles::sampleBytesRead();
        sequencer.process(out.data(), out.data() + 1, 2, frames);
        return SoundFontFiles::sampleBytesRead() == read;
    }
};

} // namespace

// A font lists each preset with only the zones that the notes of its tracks can strike: songs
// played in a row sound sample for sample as with the whole preset list, with the singer's key
// moved while they play, velocity layers, the lowest and highest keys, a GS rhythm part, a
// reset in the middle, and a second track that strikes zones of the first one's presets that
// it did not; and nothing is read while they render, resets included.
void TstPresets::narrowedZonesSoundTheSame()
{
    // The default SoundFont under a name of its own, so that no other test's synth shares the
    // samples it reads.
    const QByteArray link = QFile::encodeName(m_dir.filePath(QStringLiteral("narrowed.sf2")));
    QVERIFY(::symlink(SoundFontFiles::findDefault().constData(), link.constData()) == 0);
    Player whole, narrowed;
    QVERIFY(whole.load(link, true));
    QVERIFY(narrowed.load(link, false));

    // Piano (what a reset selects), strings and drums, a few keys at each velocity layer.
    MidiWriter first;
    first.track().program(0, 1, 48);
    for (uint8_t velocity : {1, 64, 65, 121, 127}) {
        for (uint8_t key : {21, 58, 62, 108}) {
            first.noteOn(0, 0, key, velocity).noteOn(0, 1, uint8_t(60 + key % 3), velocity);
            first.noteOn(0, 9, uint8_t(35 + key % 12), velocity);
            first.noteOff(24, 0, key).noteOff(0, 1, uint8_t(60 + key % 3));
        }
    }
    // The strings an octave and more higher; a GS rhythm part; a GM reset, after which the
    // strings' channel plays the piano.
    MidiWriter second;
    second.track().program(0, 1, 48).noteOn(0, 1, 96, 110).noteOn(0, 0, 100, 20);
    second.sysex(24, {0x41, 0x7F, 0x42, 0x12, 0x40, 0x14, 0x15, 0x01, 0x16, 0xF7});
    second.noteOn(24, 3, 40, 90).noteOn(0, 3, 57, 90).noteOff(24, 1, 96);
    second.sysex(24, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
    second.noteOn(24, 1, 92, 50).noteOn(0, 9, 49, 127).noteOn(0, 3, 40, 90);
    second.noteOff(48, 1, 92);
    struct Part
    {
        QByteArray bytes;
        std::vector<std::pair<int, int>> keys; // from period, the singer's key
    };
    const Part parts[] = {{first.endOfTrack().bytes(), {{0, 0}, {60, 12}, {120, -12}}},
                          {second.endOfTrack().bytes(), {{0, -12}, {70, 7}, {120, 0}}}};
    std::vector<float> a(2 * Period), b(2 * Period);
    std::vector<uint64_t> read; // by the narrowed one, after each track
    for (const Part& part : parts) {
        const std::optional<smf::Song> song = songOf(part.bytes);
        QVERIFY(song);
        whole.open(*song);
        narrowed.open(*song);
        const uint64_t opened = narrowed.pinRead;
        float peak = 0;
        for (int period = 0; period < 300; ++period) {
            for (const auto& [from, key] : part.keys) {
                if (period == from) {
                    whole.pinner.setKey(key, true);
                    narrowed.pinner.setKey(key, true);
                }
            }
            QVERIFY(whole.render(a, Period));
            QVERIFY2(narrowed.render(b, Period), "read while rendering");
            for (float v : a)
                peak = std::max(peak, std::fabs(v));
            const auto differ = std::mismatch(a.begin(), a.end(), b.begin());
            QVERIFY2(differ.first == a.end(),
                     qPrintable(QStringLiteral("differs at frame %1 of period %2")
                                    .arg((differ.first - a.begin()) / 2)
                                    .arg(period)));
        }
        QVERIFY(peak > 0.01f);
        // The track was pinned for its own key and the keys beside it; the jumps read more.
        if (read.empty())
            QVERIFY(narrowed.pinRead > opened);
        if (read.empty())
            QVERIFY2(
                narrowed.pinRead < whole.pinRead,
                qPrintable(QStringLiteral("%1 of %2").arg(narrowed.pinRead).arg(whole.pinRead)));
        read.push_back(narrowed.pinRead);
    }
    QVERIFY(read[1] > read[0]); // the strings' higher zones
}

// A track that plays two octaves of the piano reads far less than the whole piano: those keys
// at one velocity.
void TstPresets::twoOctavesReadLittleOfThePiano()
{
    const QByteArray link = QFile::encodeName(m_dir.filePath(QStringLiteral("octaves.sf2")));
    QVERIFY(::symlink(SoundFontFiles::findDefault().constData(), link.constData()) == 0);
    Synth synth;
    QString why;
    uint64_t read = SoundFontFiles::sampleBytesRead();
    QVERIFY2(synth.loadSoundFont(link, &why), qPrintable(why));
    QCOMPARE(SoundFontFiles::sampleBytesRead(), read); // a reset selects a piano of no zones
    MidiWriter w;
    w.track();
    for (uint8_t key = 48; key < 72; ++key)
        w.noteOn(0, 0, key, 100).noteOff(120, 0, key);
    const std::optional<smf::Song> song = songOf(w.endOfTrack().bytes());
    QVERIFY(song);
    QVERIFY(synth.pinPresets(synth.reach().of(*song), {}).allPinned);
    const uint64_t octaves = SoundFontFiles::sampleBytesRead() - read;
    PresetSet piano;
    piano.add(0, 0);
    read = SoundFontFiles::sampleBytesRead();
    QVERIFY(synth.pinPresets(piano, {}).allPinned); // every zone
    const uint64_t all = octaves + SoundFontFiles::sampleBytesRead() - read;
    QVERIFY2(octaves > 0 && octaves < all * 2 / 3,
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(octaves).arg(all)));
}

// A preset list is taken only when FluidSynth reads it as it stands; anything it would repair or
// refuse leaves the SoundFont to be loaded whole.
void TstPresets::presetListRead_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("readable");
    QTest::newRow("well formed") << presetListBody(6, 3, 4) << true;
    QTest::newRow("no presets") << presetListBody(0, 3, 4) << false;
    for (const char* damage :
         {"order", "cut", "first gen", "bag back", "terminal", "instrument", "sample", "trailing"})
        QTest::newRow(damage) << presetListBody(6, 3, 4, damage) << false;
}

void TstPresets::presetListRead()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, readable);
    const std::optional<PresetList> list = PresetList::read(body);
    QCOMPARE(bool(list), readable);
    if (!list)
        return;
    QCOMPARE(int(list->presets().size()), 6);
    // Presets 1 and 4 (bank 8 and bank 0) use instruments 1 and 1: one instrument, one sample.
    const QByteArray chunk =
        list->subset([](int, int program) { return program == 1 || program == 4; });
    QCOMPARE(chunk.left(4), QByteArray("LIST"));
    QCOMPARE(chunk.mid(8, 4), QByteArray("pdta"));
    const std::optional<PresetList> shorter = PresetList::read(chunk.mid(12));
    QVERIFY(shorter);
    QCOMPARE(int(shorter->presets().size()), 2);
    QCOMPARE(shorter->presets()[0].bank, uint16_t(8));
    QCOMPARE(shorter->presets()[1].program, uint16_t(4));
    QCOMPARE(chunk.count("instrument "), 1);
    QCOMPARE(chunk.count("sample "), 1);
    QVERIFY(chunk.contains("EOP") && chunk.contains("EOI") && chunk.contains("EOS"));
}

// Damaged lists, byte by byte: refused, or read with every shorter list made from them read
// again (the sanitizer builds catch any read out of bounds).
void TstPresets::presetListSurvivesDamage()
{
    const QByteArray intact = presetListBody(9, 4, 5);
    std::mt19937 random(20261223);
    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray body = intact;
        const int changes = 1 + int(random() % 4);
        for (int c = 0; c < changes; ++c)
            body[int(random() % uint32_t(body.size()))] = char(random());
        const std::optional<PresetList> list = PresetList::read(body);
        if (!list)
            continue;
        ++taken;
        for (const uint32_t mask : {0x1FFu, 0x0AAu, 0x001u}) {
            auto keep = [mask](int, int program) { return program < 9 && (mask >> program & 1); };
            const auto kept =
                std::count_if(list->presets().begin(), list->presets().end(),
                              [&](const PresetList::Preset& p) { return keep(p.bank, p.program); });
            // Whole, and with the zones of one note.
            NoteSet notes;
            notes.add(int(mask & 0x7F), 100);
            std::map<int, PresetList::Zones> zones;
            for (const PresetList::Preset& p : list->presets())
                zones[p.bank * 128 + p.program] = list->zonesOf(p.bank, p.program, notes);
            auto zonesOf = [&](int bank, int program) { return &zones[bank * 128 + program]; };
            for (const QByteArray& chunk : {list->subset(keep), list->subset(keep, zonesOf)}) {
                const std::optional<PresetList> shorter = PresetList::read(chunk.mid(12));
                QCOMPARE(bool(shorter), kept > 0);
                if (shorter)
                    QCOMPARE(qsizetype(shorter->presets().size()), qsizetype(kept));
            }
        }
    }
    QVERIFY(taken > 0); // some damage (names, generator amounts) leaves a list FluidSynth reads
}

QTEST_GUILESS_MAIN(TstPresets)
// Synths that load one file share one descriptor on it, and the last of them to go closes it.
// The program's open file descriptors on the file at `path`.
static int descriptorsOn(const QString& path)
{
    const std::filesystem::path file = std::filesystem::canonical(path.toStdString());
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        n += std::filesystem::read_symlink(fd.path(), ec) == file;
    return n;
}

void TstPresets::heldFileSharedAndLetGo()
{
    const QString path = m_dir.filePath(QStringLiteral("shared.sf2"));
    QVERIFY(writeSoundFont(path, {m_soundFont, 0}));
    auto openOnIt = [&path] { return descriptorsOn(path); };
    QString why;
    {
        Synth first;
        QVERIFY2(first.loadSoundFont(QFile::encodeName(path), &why), qPrintable(why));
        {
            Synth second;
            QVERIFY2(second.loadSoundFont(QFile::encodeName(path), &why), qPrintable(why));
            QCOMPARE(openOnIt(), 1);
        }
        QCOMPARE(openOnIt(), 1);
    }
    QCOMPARE(openOnIt(), 0);
}

// Continuous play: each track opens while the last one's note still sounds. A track gone from
// the recent list keeps its presets while a voice of its own may sound (opened one after
// another before the render thread started any), and lets them go once a newer track has
// started, although that one's notes sound.
void TstPresets::goneTracksLetGoWhileOthersSound()
{
    const QString path = m_dir.filePath(QStringLiteral("continuous.sf2"));
    QVERIFY(writeSoundFont(path, {m_soundFont, 0}));
    Synth synth;
    QString why;
    QVERIFY2(synth.loadSoundFont(QFile::encodeName(path), &why), qPrintable(why));
    Sequencer sequencer;
    sequencer.attachSynth(synth.synth());
    PresetPinner pinner(synth, sequencer);
    pinner.start(PresetPinner::Inline);

    std::vector<float> buffer(size_t(Period) * 2);
    auto render = [&](int ms) {
        for (int64_t left = int64_t(ms) * Rate / 1000; left > 0; left -= Period) {
            pinner.work();
            sequencer.process(buffer.data(), buffer.data() + 1, 2, Period);
        }
    };
    // A choir's note, held for the whole track and slowly released; the channel goes on to the
    // piano, so that only the voice holds the choir's samples.
    auto open = [&](uint8_t program) {
        MidiWriter w;
        w.track().program(0, 0, program).noteOn(0, 0, 60, 100).program(10, 0, 0);
        w.noteOff(480 * 40, 0, 60);
        const QByteArray bytes = w.endOfTrack().bytes();
        std::optional<smf::Song> song = smf::parse(
            std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
        QVERIFY(song);
        const std::shared_ptr<const Track> track = Track::prepare(std::move(*song), Rate);
        sequencer.submit(track, true, 0, pinner.prepare(track, 0));
    };
    constexpr uint8_t First = 52; // none of its samples in the presets of the tracks after it
    const uint64_t unread = SoundFontFiles::sampleBytesRead();
    open(First);
    const uint64_t firstRead = SoundFontFiles::sampleBytesRead() - unread;
    render(300);
    QVERIFY(fluid_synth_get_active_voice_count(synth.synth()) > 0);
    // Opened before any of them has started: the first track's note still sounds.
    const uint8_t last = First + PresetPinner::CachedTracks + 1;
    for (uint8_t p = First + 1; p <= last; ++p)
        open(p);
    QVERIFY(synth.pinnedPresets().contains(0, First));

    render(50); // the newest starts, its note sounding as the next one opens
    QVERIFY(fluid_synth_get_active_voice_count(synth.synth()) > 0);
    open(last + 1);
    QVERIFY(!synth.pinnedPresets().contains(0, First));
    QVERIFY(synth.pinnedPresets().contains(0, First + 1)); // gone only as this one opened
    QVERIFY(synth.pinnedPresets().contains(0, last));

    // Its samples left memory as it went, though the track that started began on the key of
    // its note: pinned again at once, they are all read again, as the first time.
    const uint64_t readBefore = SoundFontFiles::sampleBytesRead();
    open(First);
    QCOMPARE(SoundFontFiles::sampleBytesRead() - readBefore, firstRead);
}

// A font that goes leaves each channel the preset it holds and the bank it has selected.
// FluidSynth looks the channels' presets up again by the font each was selected from, and
// after a reset it has that of none: they would play nothing until a program change.
void TstPresets::fontGoingLeavesChannelsTheirPresets()
{
    Synth synth;
    QString why;
    QVERIFY2(synth.loadSoundFont(SoundFontFiles::findDefault(), &why), qPrintable(why));
    fluid_synth_t* s = synth.synth();
    PresetSet strings;
    strings.add(0, 48);
    QVERIFY(synth.pinPresets(strings, {}).allPinned); // in a font of its own
    QCOMPARE(fluid_synth_sfcount(s), 2);
    fluid_synth_program_change(s, 1, 48);
    fluid_synth_system_reset(s);      // as a track starts
    fluid_synth_bank_select(s, 2, 8); // its program change still to come
    const auto held = [s] {
        std::vector<std::tuple<int, int, int, int>> presets; // font, bank, program, bank selected
        for (int ch = 0; ch < fluid_synth_count_midi_channels(s); ++ch) {
            fluid_preset_t* p = fluid_synth_get_channel_preset(s, ch);
            int font = 0, bank = 0, program = 0;
            fluid_synth_get_program(s, ch, &font, &bank, &program);
            presets.emplace_back(p ? fluid_sfont_get_id(fluid_preset_get_sfont(p)) : -1,
                                 p ? fluid_preset_get_banknum(p) : -1,
                                 p ? fluid_preset_get_num(p) : -1, bank);
        }
        return presets;
    };
    const auto before = held();
    synth.pinPresets(PresetSet(), {}); // the strings are no longer wanted: their font goes
    QCOMPARE(fluid_synth_sfcount(s), 1);
    QVERIFY(held() == before);
}

// A track whose presets are pinned only after the render thread has taken it (the next track
// opened while one plays is reset at the end of the fade, and pinned in the rest after it; a
// track opened while the SoundFont loads), or after it began on the silent clock, which a
// real output then replaces: it waits for them, the channels that keep what a reset selected
// play it as pinned for this track, not the listing of before, with no zones or with those of
// another track, and nothing is read as it renders.
void TstPresets::pinnedAfterTheTrackWasTaken_data()
{
    QTest::addColumn<QByteArray>("before"); // a track pinned first, if any
    QTest::addColumn<QByteArray>("track");
    QTest::addColumn<bool>("synthLate"); // it began with no synth
    auto note = [](uint8_t channel, uint8_t key, int program = -1) {
        MidiWriter w;
        w.track();
        if (program >= 0)
            w.program(0, channel, uint8_t(program));
        w.noteOn(24, channel, key, 100).noteOff(96, channel, key);
        return w.endOfTrack().bytes();
    };
    QTest::newRow("the piano of a reset") << QByteArray() << note(0, 60) << false;
    QTest::newRow("the drums of a reset") << QByteArray() << note(9, 75) << false;
    QTest::newRow("keys another track did not strike") << note(0, 30) << note(0, 100) << false;
    QTest::newRow("the piano of a reset, begun with no synth")
        << QByteArray() << note(0, 60) << true;
    QTest::newRow("strings, begun with no synth") << QByteArray() << note(0, 60, 48) << true;
}

void TstPresets::pinnedAfterTheTrackWasTaken()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, track);
    QFETCH(bool, synthLate);
    Synth synth;
    QString why;
    QVERIFY2(synth.loadSoundFont(SoundFontFiles::findDefault(), &why), qPrintable(why));
    if (!before.isEmpty()) {
        const std::optional<smf::Song> song = songOf(before);
        QVERIFY(song);
        QVERIFY(synth.pinPresets(synth.reach().of(*song), {}).allPinned);
    }
    Sequencer sequencer;
    if (!synthLate)
        sequencer.attachSynth(synth.synth());
    PresetPinner pinner(synth, sequencer);
    std::optional<smf::Song> song = songOf(track);
    QVERIFY(song);
    const std::shared_ptr<const Track> prepared = Track::prepare(std::move(*song), Rate);
    // Prepared before the pinner has started, it is pinned only after the render thread took it.
    sequencer.submit(prepared, true, 0, pinner.prepare(prepared, 0));
    const uint64_t reads = SoundFontFiles::renderThreadReads();
    std::vector<float> buffer(size_t(Period) * 2);
    sequencer.process(buffer.data(), buffer.data() + 1, 2, Period);
    if (synthLate) {
        sequencer.attachSynth(synth.synth());
        sequencer.process(buffer.data(), buffer.data() + 1, 2, Period);
    }
    pinner.start(PresetPinner::Inline);
    float peak = 0;
    for (int period = 0; period < 40; ++period) {
        pinner.work();
        sequencer.process(buffer.data(), buffer.data() + 1, 2, Period);
        for (float v : buffer)
            peak = std::max(peak, std::fabs(v));
    }
    QVERIFY2(peak > 0.01f, qPrintable(QString::number(peak)));
    QCOMPARE(SoundFontFiles::renderThreadReads(), reads);
}

// A loudness analysis loads the SoundFont for each song as its analysis starts and lets it
// go as it ends: waiting for the next song it holds none, not even the file.
void TstPresets::idleAnalysisHoldsNoSoundFont()
{
    const QString path = m_dir.filePath(QStringLiteral("analysed.sf2"));
    QVERIFY(writeSoundFont(path, {m_soundFont, 0}));
    LoudnessAnalysis analysis(QFile::encodeName(path), {});
    QVERIFY2(analysis.isValid(), qPrintable(analysis.error()));
    QCOMPARE(descriptorsOn(path), 0);
    MidiWriter w;
    w.track().program(0, 0, 19).noteOn(0, 0, 60, 100).noteOff(480, 0, 60);
    const QByteArray bytes = w.endOfTrack().bytes();
    const std::optional<smf::Song> song = smf::parse(
        std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
    QVERIFY(song);
    const LoudnessAnalysis::Result r = analysis.analyse(*song);
    QCOMPARE(r.outcome, LoudnessAnalysis::Outcome::Complete);
    QVERIFY(std::isfinite(r.lufs));
    QCOMPARE(descriptorsOn(path), 0);
    QVERIFY(analysis.isValid());
}

#include "tst_presets.moc"

void TstPresets::restLetsGoOfTracksPlayed_data()
{
    QTest::addColumn<QByteArray>("after"); // what the device is told after the first play
    QTest::addColumn<bool>("readAgain");
    QTest::newRow("closed, its voices ended") << QByteArray("close") << true;
    QTest::newRow("closed, the next track at once") << QByteArray("next") << false;
    QTest::newRow("paused") << QByteArray("pause") << false;
}

// Closed with nothing more to play, once its voices have ended, the device lets go of what the
// tracks played pinned, the presets a reset selects listed with their notes' zones among them:
// the track played again reads its samples again, exactly as the first time, before it plays,
// and sounds at once, nothing read while rendering. The next track opened at once after a
// Close (as ">|" does), or a track paused, keeps what was pinned.
void TstPresets::restLetsGoOfTracksPlayed()
{
    QFETCH(QByteArray, after);
    QFETCH(bool, readAgain);
    Mmc mmc(manual());
    QVERIFY(mmc.waitUntilReady(120000));
    QVERIFY(mmc.hasSoundFont());
    MidiWriter w;
    w.track().program(0, 0, 0).program(0, 1, 40);
    w.noteOn(0, 0, 60, 100).noteOn(0, 1, 67, 100).noteOn(0, 9, 38, 100);
    w.noteOff(480, 0, 60).noteOff(0, 1, 67).noteOff(0, 9, 38);
    const QByteArray track = save(w.endOfTrack().bytes());

    const uint64_t renderReads = SoundFontFiles::renderThreadReads();
    uint64_t read = SoundFontFiles::sampleBytesRead();
    QVERIFY(play(mmc, track, 0, 1000) > 0.01f);
    const uint64_t firstRead = SoundFontFiles::sampleBytesRead() - read;
    QVERIFY(firstRead > 0);
    if (after == "pause")
        mmc.setCommand("Pause");
    else
        mmc.setCommand("Close");
    if (after != "next")
        mmc.advance(Rate);

    read = SoundFontFiles::sampleBytesRead();
    QVERIFY(play(mmc, track, 0, 100) > 0.01f);
    QCOMPARE(SoundFontFiles::sampleBytesRead() - read, readAgain ? firstRead : 0);
    QCOMPARE(SoundFontFiles::renderThreadReads(), renderReads);
}

// The rest waits until the reset after the track closed has been rendered through, so that no
// voice loses its samples as it sounds; then what the load left is pinned, in one font.
void TstPresets::restWaitsForTheVoices()
{
    Player p;
    QVERIFY(p.load(SoundFontFiles::findDefault(), false));
    fluid_synth_t* s = p.synth.synth();
    const PresetSet atLoad = p.synth.pinnedPresets();
    std::vector<float> buffer(size_t(Period) * 2);
    auto render = [&](int ms) {
        for (int64_t left = int64_t(ms) * Rate / 1000; left > 0; left -= Period)
            QVERIFY(p.render(buffer, Period));
    };
    // Held notes of the piano and the standard kit (what a reset selects) and the strings.
    MidiWriter w;
    w.track().program(0, 1, 48);
    w.noteOn(0, 0, 60, 100).noteOn(0, 1, 64, 100).noteOn(0, 9, 38, 100);
    w.noteOff(480 * 20, 0, 60).noteOff(0, 1, 64).noteOff(0, 9, 38);
    const std::optional<smf::Song> song = songOf(w.endOfTrack().bytes());
    QVERIFY(song);
    p.open(*song);
    render(200);
    QVERIFY(fluid_synth_get_active_voice_count(s) > 0);
    QVERIFY(fluid_synth_sfcount(s) > 1);

    p.pinner.rest(p.sequencer.submit(nullptr, false, 0));
    p.pinner.work(); // the close not yet rendered: its notes still sound
    QVERIFY(p.synth.pinnedPresets().contains(0, 48));
    render(50);
    QCOMPARE(fluid_synth_get_active_voice_count(s), 0);
    QVERIFY(p.synth.pinnedPresets() == atLoad);
    QCOMPARE(fluid_synth_sfcount(s), 1);
}

// A small file that strikes a note with every program on every channel keeps a note set for
// each in its walk, some 4 MB: freeing that is what the window's thread must not wait for.
void TstPresets::walkCountsInTheTrackFreedAside()
{
    MidiWriter w(0, 96);
    w.track();
    for (uint8_t ch = 0; ch < 16; ++ch)
        for (uint8_t p = 0; p < 128; ++p)
            w.program(0, ch, p).noteOn(0, ch, 60, 100).noteOff(1, ch, 60);
    const QByteArray bytes = w.endOfTrack().bytes();
    std::optional<smf::Song> song = songOf(bytes);
    QVERIFY(song);
    const std::shared_ptr<const Track> track = Track::prepare(std::move(*song), Rate);
    QCOMPARE_LT(size_t(bytes.size()), size_t(64) << 10);
    QCOMPARE_GT(track->footprint(), FreeAsideAbove);
}
