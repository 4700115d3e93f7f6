#include "limiter.h"
#include "midiwriter.h"
#include "mmc.h"
#include "soundfontfiles.h"
#include "synth.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

using Keys = std::vector<int>;

// The singer's key and tempo on the device with the real synth, through the manual clock:
// which keys the synth holds, and when notes start, as the sequencer plays them.
class TstKeyTempo : public QObject
{
    Q_OBJECT

    static constexpr int Rate = 44100;
    const int Ahead = TruePeakLimiter(Rate).latencyFrames();

    std::unique_ptr<Mmc> m_mmc;
    QTemporaryDir m_dir;
    int m_files = 0;

    const SynthProbe& synth() const { return *m_mmc->probe(); }

    void open(const QByteArray& file)
    {
        const QString path = m_dir.filePath(QString::number(++m_files) + QStringLiteral(".mid"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        f.close();
        m_mmc->setFileName(QFile::encodeName(path));
        m_mmc->setCommand("Open");
    }
    void play(qint32 from)
    {
        m_mmc->setFrom(from);
        m_mmc->setCommand("Play");
    }

    // A GS data set to address 40 xx yy, its checksum computed.
    static std::vector<uint8_t> gs(uint8_t a2, uint8_t a3, uint8_t value, uint8_t device = 0x10)
    {
        const int sum = 0x40 + a2 + a3 + value;
        return {0x41, device, 0x42, 0x12, 0x40, a2, a3, value, uint8_t((128 - sum % 128) % 128),
                0xF7};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        m_mmc = std::make_unique<Mmc>(options);
        QVERIFY(m_mmc->waitUntilReady(60000));
        if (!m_mmc->hasSoundFont())
            QSKIP("No General MIDI SoundFont installed (fluid-soundfont-gm)");
        m_mmc->setTimeFormat(0);
    }
    void init()
    {
        m_mmc->setCommand("Close");
        m_mmc->setKey(0);
        m_mmc->setTempo(100);
        m_mmc->advance(1024);
        QCOMPARE(synth().activeVoiceCount(), 0);
    }

    // One note-on after what `setup` sends at the start: the key it sounds at.
    void notesMoveButDrumsStay_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("channel");
        QTest::addColumn<Keys>("held");

        auto note = [](int channel, int key, const std::function<void(MidiWriter&)>& setup = {}) {
            MidiWriter w(0, 96);
            w.track();
            if (setup)
                setup(w);
            w.noteOn(10, uint8_t(channel), uint8_t(key), 100)
                .noteOff(960, uint8_t(channel), uint8_t(key));
            w.endOfTrack();
            return w.bytes();
        };
        QTest::newRow("up") << note(0, 60) << 3 << 0 << Keys{63};
        QTest::newRow("down") << note(0, 60) << -12 << 0 << Keys{48};
        // The organ's samples loop, and reach the top keys.
        const auto organ = [](MidiWriter& w) { w.program(0, 0, 16); };
        QTest::newRow("folded at the top") << note(0, 125, organ) << 5 << 0 << Keys{118};
        QTest::newRow("folded at the bottom") << note(0, 3) << -7 << 0 << Keys{8};
        QTest::newRow("channel 10") << note(9, 36) << 7 << 9 << Keys{36};
        const auto gsDrums = [](MidiWriter& w) { w.sysex(0, gs(0x12, 0x15, 0x02)); };
        QTest::newRow("GS drum part on channel 2") << note(1, 38, gsDrums) << 4 << 1 << Keys{38};
        // The synth answers to device 16 and to every device (127), not to device 0.
        QTest::newRow("GS drum part on channel 2, to every device")
            << note(1, 38, [](MidiWriter& w) { w.sysex(0, gs(0x12, 0x15, 0x02, 0x7F)); }) << 4 << 1
            << Keys{38};
        QTest::newRow("GS drum part on channel 2, to another device")
            << note(1, 38, [](MidiWriter& w) { w.sysex(0, gs(0x12, 0x15, 0x02, 0x00)); }) << 4 << 1
            << Keys{42};
        QTest::newRow("GS drum part on channel 2, then GS Reset")
            << note(1, 38,
                    [&](MidiWriter& w) {
                        gsDrums(w);
                        w.sysex(5, gs(0x00, 0x7F, 0x00));
                    })
            << 4 << 1 << Keys{42};
        QTest::newRow("GS channel 10 made a normal part")
            << note(9, 50, [](MidiWriter& w) { w.sysex(0, gs(0x10, 0x15, 0x00)); }) << 2 << 9
            << Keys{52};
        QTest::newRow("GS part 11 is channel 11")
            << note(10, 40, [](MidiWriter& w) { w.sysex(0, gs(0x1A, 0x15, 0x01)); }) << 2 << 10
            << Keys{40};
        QTest::newRow("XG drum bank")
            << note(3, 36, [](MidiWriter& w) { w.control(0, 3, 0, 127).program(0, 3, 0); }) << 5
            << 3 << Keys{36};
        QTest::newRow("XG drum bank left") << note(3, 36, [](MidiWriter& w) {
            w.control(0, 3, 0, 127).program(0, 3, 0).control(1, 3, 0, 0).program(0, 3, 0);
        }) << 5 << 3 << Keys{41};
    }
    void notesMoveButDrumsStay()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, key);
        QFETCH(int, channel);
        QFETCH(Keys, held);
        open(file);
        m_mmc->setKey(key);
        play(0);
        // Drum and high piano samples die away within half a second: a look at 100 ms.
        m_mmc->advance(Rate / 10);
        QCOMPARE(synth().keysHeld(channel), held);
        // Played again from between the rhythm-part message and the note: the chase sets it again.
        play(40);
        m_mmc->advance(Rate / 10);
        QCOMPARE(synth().keysHeld(channel), held);
    }

    // A note held across key changes ends at the pitch it started on; one struck again at the
    // new key lets go of its old pitch.
    void heldNoteEndsAtItsOwnPitch()
    {
        MidiWriter w(0, 96); // 96 ticks: half a second
        w.track().noteOn(0, 0, 60, 100).noteOn(96, 0, 64, 100).noteOn(96, 0, 64, 100);
        w.noteOff(96, 0, 60).noteOff(96, 0, 64).endOfTrack(96);
        open(w.bytes());
        play(0);
        m_mmc->advance(Rate / 4);
        QCOMPARE(synth().keysHeld(0), Keys{60});
        m_mmc->setKey(5);
        m_mmc->advance(Rate / 2);
        QCOMPARE(synth().keysHeld(0), (Keys{60, 69}));
        m_mmc->setKey(-2);
        m_mmc->advance(Rate / 2); // 64 again, at the new key
        QCOMPARE(synth().keysHeld(0), (Keys{60, 62}));
        m_mmc->advance(Rate / 2);
        QCOMPARE(synth().keysHeld(0), Keys{62});
        m_mmc->advance(Rate / 2);
        QCOMPARE(synth().keysHeld(0), Keys{});
    }

    // The zones of a track are pinned for the key it opens in and the keys beside it: a step
    // into those sounds from the next block and is told at once; a key beyond them is told
    // once its zones are in, and sounds from then on (a note on a zone not pinned would be
    // silent). Only the last of keys set in a row counts. Nothing is read as the track renders.
    void keyReached_data()
    {
        QTest::addColumn<int>("opened");  // the key as the track opens (a song's kept key)
        QTest::addColumn<Keys>("before"); // each set and then sounded
        QTest::addColumn<Keys>("keys");   // set in a row
        QTest::addColumn<bool>("atOnce"); // the last one told as it is set
        QTest::newRow("a step up") << 0 << Keys{} << Keys{1} << true;
        QTest::newRow("two steps down, one by one") << 0 << Keys{-1} << Keys{-2} << true;
        QTest::newRow("an octave up") << 0 << Keys{} << Keys{12} << false;
        QTest::newRow("and back to the song's key") << 0 << Keys{12} << Keys{0} << true;
        QTest::newRow("and a step down") << 0 << Keys{12} << Keys{11} << true;
        QTest::newRow("two jumps in a row") << 0 << Keys{} << Keys{12, -12} << false;
        QTest::newRow("a kept key") << 7 << Keys{} << Keys{} << true;
        QTest::newRow("a step from a kept key") << 7 << Keys{} << Keys{8} << true;
        QTest::newRow("from a kept key to the song's own") << 7 << Keys{} << Keys{0} << false;
    }
    void keyReached()
    {
        QFETCH(int, opened);
        QFETCH(Keys, before);
        QFETCH(Keys, keys);
        QFETCH(bool, atOnce);
        // A device of its own: nothing pinned for the tracks of other rows.
        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        m_mmc = std::make_unique<Mmc>(options);
        QVERIFY(m_mmc->waitUntilReady(60000));
        // The piano on key 60 every 5 ms.
        MidiWriter w(0, 480); // at 120 bpm a tick is about 1 ms
        w.track();
        for (int i = 0; i < 2000; ++i)
            w.noteOn(i ? 1 : 0, 0, 60, 100).noteOff(4, 0, 60);
        m_mmc->setKey(opened);
        QCOMPARE(m_mmc->key(), opened); // nothing open: at once
        open(w.endOfTrack().bytes());
        const uint64_t reads = SoundFontFiles::renderThreadReads();
        play(0);
        auto sounds = [&](int key) {
            const Keys k = synth().keysSounding(0);
            return std::find(k.begin(), k.end(), 60 + key) != k.end();
        };
        m_mmc->advance(Rate / 10);
        QVERIFY(sounds(opened));
        for (int key : before) {
            m_mmc->setKey(key);
            m_mmc->advance(Rate / 10);
            QCOMPARE(m_mmc->key(), key);
        }
        const int was = m_mmc->key();
        for (int key : keys)
            m_mmc->setKey(key);
        const int last = keys.empty() ? was : keys.back();
        QCOMPARE(m_mmc->key(), atOnce ? last : was);
        m_mmc->advance(Synth::PeriodFrames);
        QCOMPARE(m_mmc->key(), last);
        QVERIFY2(sounds(last), qPrintable(QStringLiteral("no voice on key %1").arg(60 + last)));
        for (size_t i = 0; i + 1 < keys.size(); ++i)
            QVERIFY(!sounds(keys[i]));
        QCOMPARE(SoundFontFiles::renderThreadReads(), reads);
    }

    // Onsets come at the tempo map's times scaled by the tempo, within a millisecond; the
    // position and the length stay in the song's time.
    void onsetsFollowTheScaledTempoMap_data()
    {
        QTest::addColumn<int>("tempo");
        for (int tempo : {50, 80, 125, 200})
            QTest::addRow("%d %%", tempo) << tempo;
    }
    void onsetsFollowTheScaledTempoMap()
    {
        QFETCH(int, tempo);
        MidiWriter w(0, 480);
        // ms of song: 0, 333.3 (at 120 bpm: 320 ticks), then 90 bpm, 17 ms steps of 25 ticks...
        std::map<int, double> songMs; // key -> ms
        w.track().noteOn(0, 0, 40, 100);
        songMs[40] = 0;
        w.noteOn(320, 0, 41, 100);
        songMs[41] = 320 * 500.0 / 480;
        w.tempo(7, 666667);
        double at = songMs[41] + 7 * 500.0 / 480;
        for (int key = 42; key < 60; ++key) {
            const uint32_t ticks = uint32_t(25 + 37 * (key % 5));
            w.noteOn(ticks, 0, uint8_t(key), 100);
            at += ticks * 666.667 / 480;
            songMs[key] = at;
        }
        w.endOfTrack(480);
        open(w.bytes());
        const qint32 length = m_mmc->Length();
        m_mmc->setTempo(tempo);
        play(0);
        std::map<int, double> heardMs;
        constexpr int Step = 11; // a quarter of a millisecond
        int64_t rendered = 0;
        while (heardMs.size() < songMs.size() && rendered < int64_t(Rate) * 10) {
            m_mmc->advance(Step);
            rendered += Step;
            // The synth takes a note the limiter's look-ahead before the note is heard; the
            // notes of that first stretch it takes as the track starts.
            for (int key : synth().keysHeld(0))
                heardMs.try_emplace(key, double(rendered + Ahead) * 1000 / Rate);
        }
        QCOMPARE(heardMs.size(), songMs.size());
        const double firstMs = double(Step + Ahead) * 1000 / Rate;
        for (const auto& [key, ms] : songMs) {
            const double expected = std::max(firstMs, ms * 100 / tempo);
            QVERIFY2(std::fabs(heardMs[key] - expected) <= 1.0,
                     qPrintable(QStringLiteral("key %1: %2 ms, not %3 ms")
                                    .arg(key)
                                    .arg(heardMs[key])
                                    .arg(expected)));
        }
        QCOMPARE(m_mmc->Length(), length);
        const double songNow = double(rendered) * 1000 / Rate * tempo / 100;
        QVERIFY(std::fabs(m_mmc->Position() - songNow) <= 1.0);
    }

    // Tempo changes while playing keep the song's place; From is song time at any tempo.
    void songTimeAcrossTempoChanges()
    {
        open(MidiWriter::oneNote(4000));
        play(0);
        m_mmc->advance(Rate / 2);
        QCOMPARE(m_mmc->Position(), 500);
        // A change is heard once the frames rendered ahead for the limiter, at the tempo
        // before, have played.
        m_mmc->setTempo(200);
        m_mmc->advance(Rate / 2);
        const int fast = Rate / 2 + Ahead + 2 * (Rate / 2 - Ahead);
        QCOMPARE(m_mmc->Position(), fast * 1000 / Rate);
        m_mmc->setTempo(50);
        m_mmc->advance(Rate);
        QCOMPARE(m_mmc->Position(), (fast + 2 * Ahead + (Rate - Ahead) / 2) * 1000 / Rate);
        play(1000);
        QCOMPARE(m_mmc->Position(), 1000);
        // The old sound fades out over a few ms before the song's time runs again.
        m_mmc->advance(Rate / 5);
        QVERIFY2(m_mmc->Position() >= 1096 && m_mmc->Position() <= 1100,
                 qPrintable(QString::number(m_mmc->Position())));
        // Out of range: clamped.
        m_mmc->setTempo(10);
        QCOMPARE(m_mmc->tempo(), Mmc::MinTempo);
        m_mmc->setTempo(1000);
        QCOMPARE(m_mmc->tempo(), Mmc::MaxTempo);
        m_mmc->setKey(-40);
        m_mmc->advance(Synth::PeriodFrames); // its zones pinned, it sounds
        QCOMPARE(m_mmc->key(), Mmc::MinKey);
    }
};

QTEST_GUILESS_MAIN(TstKeyTempo)
#include "tst_keytempo.moc"
