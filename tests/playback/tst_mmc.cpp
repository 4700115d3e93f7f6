#include "conformance.h"
#include "limiter.h"
#include "loudness.h"
#include "midiwriter.h"
#include "mmc.h"
#include "sequencer.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <functional>
#include <unistd.h>

// The playback device with the real synth and the default SoundFont, rendering into memory
// through the manual clock: time is exactly the frames the test renders.
class TstMmc : public QObject
{
    Q_OBJECT

    static constexpr int Rate = 44100;
    static constexpr int ReportFrames = Rate * Mmc::ReportIntervalMs / 1000;
    static constexpr float Audible = 1e-4f;
    // What the synth renders right after a reset (the last of its reverb) comes out of the
    // output's limiter this much later.
    const int Delay = TruePeakLimiter(Rate).latencyFrames();

    std::unique_ptr<Mmc> m_mmc;
    QTemporaryDir m_dir;
    int m_files = 0;

    static int64_t framesOf(int64_t ms) { return ms * Rate / 1000; }
    // What the synth holds: the manual clock offers it once the device is ready.
    const SynthProbe& synth() const { return *m_mmc->probe(); }

    // Writes `file` to a fresh file and opens it on the device.
    void open(const QByteArray& file)
    {
        const QByteArray path =
            QFile::encodeName(m_dir.filePath(QString::number(++m_files) + QStringLiteral(".mid")));
        QFile f(QFile::decodeName(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        f.close();
        m_mmc->setFileName(path);
        m_mmc->setCommand("Open");
    }
    void play(qint32 from)
    {
        m_mmc->setFrom(from);
        m_mmc->setCommand("Play");
    }

    // Renders `frames` and returns the left channel (the notes below are panned centre).
    std::vector<float> render(int frames)
    {
        m_mmc->advance(frames);
        const std::vector<float>& s = m_mmc->renderedSamples();
        std::vector<float> left(s.size() / 2);
        for (size_t i = 0; i < left.size(); ++i)
            left[i] = s[i * 2];
        return left;
    }
    static float peak(const std::vector<float>& s, size_t from, size_t to)
    {
        float p = 0;
        for (size_t i = from; i < std::min(to, s.size()); ++i)
            p = std::max(p, std::fabs(s[i]));
        return p;
    }
    // The largest change from one sample to the next: a cut shows as a step.
    static float largestStep(const std::vector<float>& s)
    {
        float step = 0;
        for (size_t i = 1; i < s.size(); ++i)
            step = std::max(step, std::fabs(s[i] - s[i - 1]));
        return step;
    }
    static int64_t firstSound(const std::vector<float>& s)
    {
        for (size_t i = 0; i < s.size(); ++i)
            if (std::fabs(s[i]) > Audible)
                return int64_t(i);
        return -1;
    }
    // Plays on to the end of the track, a bounded number of frames at most.
    bool playToEnd(int64_t maxFrames)
    {
        for (int64_t done = 0; done < maxFrames && m_mmc->Mode() == Mmc::ModePlaying; done += 4410)
            m_mmc->advance(4410);
        return m_mmc->Mode() != Mmc::ModePlaying;
    }

    // One note on channel 0 at `tick`, `length` ticks long, then the end of the track.
    static QByteArray oneNote(uint32_t tick, uint32_t length, uint8_t program = 0)
    {
        MidiWriter w(0, 96);
        w.track().program(0, 0, program).noteOn(tick, 0, 60, 100).noteOff(length, 0, 60);
        w.endOfTrack(96);
        return w.bytes();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        // The files' own level, so that no figure found meanwhile moves the level measured.
        options.evenLoudness = false;
        options.loudnessCache = QStringLiteral("none");
        m_mmc = std::make_unique<Mmc>(options);
        QVERIFY(m_mmc->waitUntilReady(60000));
        QVERIFY(m_mmc->probe());
        if (!m_mmc->hasSoundFont())
            QSKIP("No General MIDI SoundFont installed (fluid-soundfont-gm)");
        m_mmc->setTimeFormat(0);
    }

    // Each test starts with nothing open and nothing sounding.
    void init()
    {
        m_mmc->setCommand("Close");
        m_mmc->advance(1024);
        QCOMPARE(synth().activeVoiceCount(), 0);
    }

    void noteSoundsAtItsTime_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int64_t>("noteFrame");

        // 120 beats a minute by default: 96 ticks are half a second.
        QTest::newRow("default tempo") << oneNote(96, 96) << int64_t(Rate / 2);
        MidiWriter slow(0, 480);
        slow.track().tempo(0, 1000000).noteOn(720, 0, 60, 100).noteOff(480, 0, 60).endOfTrack();
        QTest::newRow("60 bpm, division 480") << slow.bytes() << int64_t(Rate * 3 / 2);
        // 0.25 s at 120 bpm, then 0.1 s a quarter: the note comes at 0.3 s.
        MidiWriter change(1, 96);
        change.track().tempo(0, 500000).tempo(48, 100000).endOfTrack();
        change.track().noteOn(96, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
        QTest::newRow("tempo change") << change.bytes() << int64_t(Rate * 30 / 100);
        MidiWriter smpte(0, MidiWriter::smpte(25, 40)); // 1000 ticks a second
        smpte.track().noteOn(777, 0, 60, 100).noteOff(500, 0, 60).endOfTrack();
        QTest::newRow("SMPTE 25 x 40") << smpte.bytes() << int64_t(Rate * 777 / 1000);
    }
    void noteSoundsAtItsTime()
    {
        QFETCH(QByteArray, file);
        QFETCH(int64_t, noteFrame);
        open(file);
        play(0);
        const std::vector<float> s = render(int(noteFrame) + Rate / 4);
        // FluidSynth starts a note on the next of its 64-frame blocks; the attack is quick.
        const int64_t first = firstSound(s);
        QVERIFY2(first >= noteFrame && first < noteFrame + 64 + 32,
                 qPrintable(QString::number(first - noteFrame)));
    }

    void lengthThroughTheTempoMap_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("length");

        MidiWriter plain(0, 96);
        plain.track().noteOn(0, 0, 60, 100).noteOff(960, 0, 60).endOfTrack();
        QTest::newRow("960 ticks at 120 bpm") << plain.bytes() << 5000;
        MidiWriter slow(0, 480);
        slow.track().tempo(0, 1000000).endOfTrack(960);
        QTest::newRow("division 480 at 60 bpm") << slow.bytes() << 2000;
        MidiWriter two(1, 96);
        two.track().tempo(0, 500000).tempo(96, 250000).endOfTrack();
        two.track().noteOn(0, 1, 64, 90).noteOff(192, 1, 64).endOfTrack();
        QTest::newRow("tempo doubles halfway") << two.bytes() << 750;
        MidiWriter smpte(0, MidiWriter::smpte(25, 40));
        smpte.track().tempo(0, 250000).endOfTrack(1234); // no effect under SMPTE time
        QTest::newRow("SMPTE 25 x 40") << smpte.bytes() << 1234;
        MidiWriter third(0, 3);
        third.track().tempo(0, 1000000).endOfTrack(1000); // 333.33 ms a tick
        QTest::newRow("rounded down") << third.bytes() << 333333;
        MidiWriter empty(0, 96);
        empty.track().endOfTrack();
        QTest::newRow("end of track alone") << empty.bytes() << 0;
    }
    void lengthThroughTheTempoMap()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, length);
        open(file);
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
        QCOMPARE(m_mmc->Length(), length);
        // At the end Position reads the whole length.
        play(length - 20);
        m_mmc->advance(framesOf(40));
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
        QCOMPARE(m_mmc->Position(), length);
    }

    void positionFollowsRenderedTime()
    {
        MidiWriter w(0, 96);
        w.track().tempo(0, 500000).noteOn(0, 0, 60, 100).tempo(96, 200000).noteOff(192, 0, 60);
        w.endOfTrack(96); // 0.5 s + 0.2 s + 0.2 s... = 1.1 s
        open(w.bytes());
        QCOMPARE(m_mmc->Length(), 1100);
        QCOMPARE(m_mmc->Position(), 0);
        play(0);
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
        int64_t rendered = 0;
        for (int step : {1, 441, 1000, 22050, 7, 4410}) {
            m_mmc->advance(step);
            rendered += step;
            QCOMPARE(m_mmc->Position(), qint32(rendered * 1000 / Rate));
        }
        QVERIFY(playToEnd(Rate * 2));
        QCOMPARE(m_mmc->Position(), 1100);
        // Stopped at its end: more time changes nothing.
        m_mmc->advance(Rate / 10);
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
        QCOMPARE(m_mmc->Position(), 1100);
    }

    void playMovesTheOpenTrack()
    {
        open(oneNote(0, 960)); // 5.5 s
        play(0);
        m_mmc->advance(Rate);
        play(3000); // while playing
        QCOMPARE(m_mmc->Position(), 3000);
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
        QVERIFY(playToEnd(Rate * 4));
        play(0); // stopped at its end: plays again
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
        m_mmc->advance(Rate / 10);
        QVERIFY(m_mmc->Position() <= 100);
        QVERIFY(m_mmc->Position() >= 90);
        play(9999); // beyond the end: at its end at once (after the fade of what sounds)
        m_mmc->advance(1024);
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
        QCOMPARE(m_mmc->Position(), m_mmc->Length());
        play(-5); // before the start: from the start
        QCOMPARE(m_mmc->Position(), 0);
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
    }

    void fromChasesTheStateBeforeIt_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qint32>("from");
        QTest::addColumn<QString>("what"); // "program", "bend" or a controller number
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("expected");

        // 96 ticks are 500 ms.
        MidiWriter prog(0, 96);
        prog.track().program(0, 3, 40).noteOn(192, 3, 60, 100).noteOff(96, 3, 60).endOfTrack();
        QTest::newRow("program before From") << prog.bytes() << 500 << "program" << 3 << 40;
        MidiWriter twoProgs(0, 96);
        twoProgs.track().program(0, 2, 10).program(96, 2, 20).program(96, 2, 30);
        twoProgs.endOfTrack(96);
        QTest::newRow("the last program before From")
            << twoProgs.bytes() << 700 << "program" << 2 << 20;
        QTest::newRow("a program right at From") << twoProgs.bytes() << 500 << "program" << 2 << 20;
        MidiWriter bends(0, 96);
        bends.track().pitchBend(10, 5, 1000).pitchBend(10, 5, 9000).pitchBend(200, 5, 12000);
        bends.endOfTrack(96);
        QTest::newRow("pitch bend") << bends.bytes() << 200 << "bend" << 5 << 9000;
        MidiWriter vol(0, 96);
        vol.track().control(0, 0, 7, 30).control(96, 0, 7, 90).control(96, 0, 7, 50);
        vol.endOfTrack(96);
        QTest::newRow("volume") << vol.bytes() << 600 << "7" << 0 << 90;
        // Reset All Controllers between two values of the expression controller.
        MidiWriter reset(0, 96);
        reset.track().control(0, 1, 11, 40).control(10, 1, 121, 0).control(100, 1, 1, 33);
        reset.endOfTrack(96);
        QTest::newRow("reset all controllers") << reset.bytes() << 400 << "11" << 1 << 127;
        // A bank select counts at the program change that follows it.
        MidiWriter bank(0, 96);
        bank.track().control(0, 0, 0, 0).program(0, 0, 19).control(10, 0, 0, 5);
        bank.endOfTrack(96);
        QTest::newRow("program after bank select") << bank.bytes() << 300 << "program" << 0 << 19;
        // Bank 8 program 4 is a variation that the General MIDI SoundFont has.
        MidiWriter variation(0, 96);
        variation.track().control(0, 4, 0, 8).program(0, 4, 4).endOfTrack(96);
        QTest::newRow("bank of a variation") << variation.bytes() << 300 << "bank" << 4 << 8;
        // System exclusive in its place: GM System On resets the volume set before it.
        MidiWriter gmOn(0, 96);
        gmOn.track().control(0, 6, 7, 30).sysex(10, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
        gmOn.control(10, 6, 11, 70).endOfTrack(96);
        QTest::newRow("GM System On") << gmOn.bytes() << 300 << "7" << 6 << 100;
        QTest::newRow("after GM System On") << gmOn.bytes() << 300 << "11" << 6 << 70;
    }
    void fromChasesTheStateBeforeIt()
    {
        QFETCH(QByteArray, file);
        QFETCH(qint32, from);
        QFETCH(QString, what);
        QFETCH(int, channel);
        QFETCH(int, expected);
        open(file);
        play(from);
        m_mmc->advance(64);
        int value = -1;
        if (what == QLatin1String("program"))
            value = synth().channelProgram(channel);
        else if (what == QLatin1String("bank"))
            value = synth().channelBank(channel);
        else if (what == QLatin1String("bend"))
            value = synth().channelPitchBend(channel);
        else
            value = synth().channelController(channel, what.toInt());
        QCOMPARE(value, expected);
    }

    // From is a time: the notes after it come when the tempo map puts them.
    void fromKeepsTheTempoMap()
    {
        MidiWriter w(0, 96);
        w.track().tempo(0, 1000000).tempo(96, 250000).noteOn(96, 0, 60, 100); // at 1.25 s
        w.noteOff(96, 0, 60).endOfTrack();
        open(w.bytes());
        play(1100);
        const int64_t first = firstSound(render(Rate / 2));
        const int64_t expected = framesOf(150);
        QVERIFY2(first >= expected && first < expected + 64 + 32,
                 qPrintable(QString::number(first - expected)));
    }

    // A move back does not keep what a later event set, and the notes skipped are not heard.
    void backwardMoveResetsAndSkipsNotes()
    {
        MidiWriter w(0, 96);
        w.track().noteOn(0, 0, 60, 100).control(96, 0, 7, 20).control(0, 0, 10, 0);
        w.pitchBend(0, 0, 100).noteOff(96, 0, 60).endOfTrack(96); // 1.5 s
        open(w.bytes());
        play(0);
        m_mmc->advance(Rate * 3 / 4);
        QCOMPARE(synth().channelController(0, 7), 20);
        QVERIFY(synth().activeVoiceCount() > 0);
        play(250);
        const std::vector<float> s = render(Rate / 5); // not yet up to the changes at 500 ms
        QCOMPARE(synth().channelController(0, 7), 100);
        QCOMPARE(synth().channelController(0, 10), 64);
        QCOMPARE(synth().channelPitchBend(0), 8192);
        // The note began before From: after the fade of the old sound, silence.
        QCOMPARE(synth().activeVoiceCount(), 0);
        QVERIFY(peak(s, 1024, s.size()) < Audible);
    }

    // Next while a track plays: the output fades out what it was playing over FadeFrames, and
    // the next track sounds straight after, no later than it would without the limiter's
    // look-ahead (after a track held at volume 0, so that every sound is the new track's), with
    // no click at the cut and no peak over the ceiling. Square chords on every channel, loud
    // enough to clip, dry.
    void nextTrackSoundsRightAfterTheFade_data()
    {
        QTest::addColumn<int>("oldVolume");
        QTest::newRow("after a hushed track") << 0;
        QTest::newRow("after a loud track") << 127;
    }
    void nextTrackSoundsRightAfterTheFade()
    {
        QFETCH(int, oldVolume);
        const auto chords = [](uint8_t volume) {
            MidiWriter w(0, 96);
            w.track();
            for (uint8_t ch = 0; ch < 16; ++ch) {
                w.program(0, ch, 80).control(0, ch, 7, volume);
                w.control(0, ch, 91, 0).control(0, ch, 93, 0);
                for (uint8_t k = 0; k < 6; ++k)
                    w.noteOn(0, ch, uint8_t(36 + ch * 3 + k * 7), 127);
            }
            return w.noteOff(960, 0, 36).endOfTrack();
        };
        open(chords(uint8_t(oldVolume)).bytes());
        play(0);
        const std::vector<float> music = render(Rate / 2);
        QVERIFY(synth().activeVoiceCount() > 0);
        m_mmc->setCommand("Close");
        open(chords(127).bytes());
        play(0);
        const std::vector<float> left = render(Rate / 2);
        const std::vector<float> after = m_mmc->renderedSamples();

        if (oldVolume == 0) {
            // FluidSynth takes a note at the start of its next block; the attack is quick.
            const int64_t first = firstSound(left);
            QVERIFY2(first >= Sequencer::FadeFrames && first < Sequencer::FadeFrames + 64 + 32,
                     qPrintable(QString::number(first)));
        } else {
            QVERIFY(peak(left, 0, 32) > 0.1f);
            // No click: the cut, to the new track's first frame, steps no more than the music.
            const std::vector<float> cut(left.begin(), left.begin() + Sequencer::FadeFrames + 1);
            QVERIFY(largestStep(cut) <= largestStep(music));
        }
        LoudnessMeter meter(2, Rate);
        meter.add(after.data(), after.size() / 2);
        QVERIFY2(meter.peakDb() <= TruePeakLimiter::CeilingDb,
                 qPrintable(QString::number(meter.peakDb())));
    }

    // The notes of a track left end at the cut, also when the next track begins on their key
    // and channel: FluidSynth would take the new note's first moment as the release of the
    // old one, which then rings on under the new track (a pad for seconds) holding its samples.
    void cutEndsTheNotesOnTheNextTracksKey_data()
    {
        QTest::addColumn<uint32_t>("length");
        QTest::newRow("held at the cut") << uint32_t(960);
        QTest::newRow("releasing at the cut") << uint32_t(12);
    }
    void cutEndsTheNotesOnTheNextTracksKey()
    {
        QFETCH(uint32_t, length);
        const QByteArray piano = oneNote(0, 960);
        open(piano);
        play(0);
        render(Rate / 10);
        const int alone = synth().activeVoiceCount();
        QVERIFY(alone > 0);
        m_mmc->setCommand("Close");
        render(1024);
        QCOMPARE(synth().activeVoiceCount(), 0);

        open(oneNote(0, length, 92)); // a bowed pad, released slowly
        play(0);
        render(Rate / 4);
        QVERIFY(synth().activeVoiceCount() > 0);
        open(piano);
        play(0);
        render(Rate / 10);
        QCOMPARE(synth().activeVoiceCount(), alone);
    }

    void closeSilences()
    {
        MidiWriter w(0, 96);
        w.track().control(0, 0, 64, 127); // sustain pedal down
        for (uint8_t key = 48; key < 72; ++key)
            w.noteOn(0, 0, key, 110);
        w.noteOff(96, 0, 60).endOfTrack(960);
        open(w.bytes());
        play(0);
        std::vector<float> music = render(Rate);
        music.erase(music.begin(), music.end() - Rate / 4); // held, past the attacks
        const float musicStep = largestStep(music);
        QVERIFY(synth().activeVoiceCount() > 0);
        m_mmc->setCommand("Close");
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
        QCOMPARE(m_mmc->Position(), 0);
        QCOMPARE(m_mmc->Length(), 0);
        const std::vector<float> s = render(2048 + Delay);
        QCOMPARE(synth().activeVoiceCount(), 0);
        // Faded out over a few milliseconds, not cut; the synth's reverb lets go of the
        // last trace of it (below -60 dB) within a few more.
        QVERIFY(peak(s, 0, 32) > 0.01f);
        QVERIFY(largestStep(s) <= musicStep); // no click
        // Nothing of what the output held comes back after the fade.
        QVERIFY(peak(s, Sequencer::FadeFrames, s.size()) < peak(s, 0, 32) / 10);
        QVERIFY(peak(s, 256 + Delay, 1024 + Delay) < 1e-3f);
        QVERIFY(peak(s, 1024 + Delay, s.size()) < Audible);
        // Closed twice, played with nothing open: nothing happens.
        m_mmc->setCommand("Close");
        play(0);
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
    }

    // Pause: the sound goes within one audio period and the time stands still, while reports
    // go on with the track still counted as playing; Resume plays on from the very frame, with
    // programs and controllers chased as "Play" chases them.
    void pauseHoldsTheTrackAndResumePlaysOn()
    {
        MidiWriter w(0, 96); // 96 ticks are 500 ms
        w.track().program(0, 0, 40).control(0, 0, 7, 90).control(0, 0, 64, 127);
        w.noteOn(0, 0, 60, 110).noteOn(192, 0, 64, 110).noteOff(96, 0, 60).endOfTrack(96);
        open(w.bytes()); // 2 s; a second note at 1 s
        play(0);
        m_mmc->advance(Rate * 7 / 10 + 123);
        QVERIFY(synth().activeVoiceCount() > 0);
        const qint32 held = m_mmc->Position();
        QCOMPARE(held, 702);

        m_mmc->setCommand("Pause");
        QVERIFY(m_mmc->isPaused());
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
        QCOMPARE(m_mmc->Position(), held);
        // One period of the audio output, past the limiter's delay.
        const std::vector<float> period = render(512 + Delay);
        QVERIFY(peak(period, 0, 32) > 0.01f);
        QVERIFY(peak(period, 256 + Delay, period.size()) < 1e-3f);
        QCOMPARE(synth().activeVoiceCount(), 0);

        int reports = 0;
        connect(m_mmc.get(), &Mmc::StatusReport, this, [&] {
            ++reports;
            QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
            QCOMPARE(m_mmc->Position(), held);
        });
        const std::vector<float> paused = render(ReportFrames * 5);
        disconnect(m_mmc.get(), &Mmc::StatusReport, this, nullptr);
        QCOMPARE(reports, 5);
        QVERIFY(peak(paused, 0, paused.size()) < 1e-3f); // as quiet as after "Close"
        m_mmc->setCommand("Pause");                      // a second pause changes nothing
        QCOMPARE(m_mmc->Position(), held);

        m_mmc->setCommand("Resume");
        QVERIFY(!m_mmc->isPaused());
        QCOMPARE(m_mmc->Position(), held);
        m_mmc->advance(64);
        QCOMPARE(synth().channelProgram(0), 40);
        QCOMPARE(synth().channelController(0, 7), 90);
        QCOMPARE(synth().channelController(0, 64), 127);
        // The note of 1 s comes 1 s - 0.7 s - 123 frames later, to the render block.
        const int64_t first = firstSound(render(Rate / 2)) + 64;
        const int64_t expected = framesOf(1000) - (Rate * 7 / 10 + 123);
        QVERIFY2(first >= expected && first < expected + 64 + 32,
                 qPrintable(QString::number(first - expected)));
        QCOMPARE(m_mmc->Position(), qint32((Rate * 7 / 10 + 123 + 64 + Rate / 2) * 1000 / Rate));
        QVERIFY(playToEnd(Rate * 2));
        QCOMPARE(m_mmc->Position(), 2000);
    }

    // Pause acts only on a track that plays; Play and Close end a pause.
    void pauseOnlyHoldsAPlayingTrack_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<qint32>("mode");
        QTest::newRow("nothing open") << "closed" << Mmc::ModeNotOpen;
        QTest::newRow("open, not played") << "open" << Mmc::ModeStopped;
        QTest::newRow("at its end") << "ended" << Mmc::ModeStopped;
    }
    void pauseOnlyHoldsAPlayingTrack()
    {
        QFETCH(QString, state);
        QFETCH(qint32, mode);
        if (state != "closed")
            open(oneNote(0, 48));
        if (state == "ended") {
            play(0);
            QVERIFY(playToEnd(Rate));
        }
        m_mmc->setCommand("Pause");
        QVERIFY(!m_mmc->isPaused());
        QCOMPARE(m_mmc->Mode(), mode);
        m_mmc->setCommand("Resume");
        QCOMPARE(m_mmc->Mode(), mode);
    }
    void playAndCloseEndAPause()
    {
        open(oneNote(0, 960));
        play(0);
        m_mmc->advance(Rate);
        m_mmc->setCommand("Pause");
        m_mmc->advance(512);
        play(2000);
        QVERIFY(!m_mmc->isPaused());
        QCOMPARE(m_mmc->Position(), 2000);
        m_mmc->advance(Rate / 10);
        QCOMPARE(m_mmc->Position(), 2100);
        m_mmc->setCommand("Pause");
        m_mmc->setCommand("Close");
        QVERIFY(!m_mmc->isPaused());
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
        m_mmc->setCommand("Resume");
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
    }

    void reportsFollowRenderedTime()
    {
        std::vector<int64_t> at; // rendered frame of each report
        std::vector<qint32> modes;
        int64_t base = 0;
        bool ownerThread = true;
        auto c = connect(m_mmc.get(), &Mmc::StatusReport, this, [&] {
            ownerThread &= QThread::currentThread() == m_mmc->thread();
            at.push_back(base + int64_t(m_mmc->renderedSamples().size() / 2));
            modes.push_back(m_mmc->Mode());
        });
        auto advance = [&](int frames) {
            m_mmc->advance(frames);
            base += frames;
        };

        // Nothing open: reports still come, one per interval, whatever the steps.
        for (int step : {1000, 5000, 615, 2205})
            advance(step);
        QVERIFY(!at.empty());
        QVERIFY(at.front() <= ReportFrames);
        for (size_t i = 1; i < at.size(); ++i)
            QCOMPARE(at[i] - at[i - 1], int64_t(ReportFrames));
        QVERIFY(base - at.back() < ReportFrames);

        // A track of 0.3 s: a report right at its end, with the track stopped at its end.
        at.clear();
        modes.clear();
        MidiWriter w(0, 96);
        w.track().noteOn(0, 0, 60, 100).noteOff(48, 0, 60).endOfTrack(10); // 58 ticks
        open(w.bytes());
        play(0);
        const int64_t start = base;
        const int64_t end = start + int64_t(58) * Rate * 500 / 96 / 1000;
        advance(Rate / 2);
        disconnect(c);
        QVERIFY(ownerThread);
        auto it = std::find(at.begin(), at.end(), end);
        QVERIFY2(it != at.end(), "no report at the end of the track");
        QCOMPARE(modes[size_t(it - at.begin())], Mmc::ModeStopped);
        QCOMPARE(modes.front(), Mmc::ModePlaying);
        // The timed reports went on around it, one interval apart.
        at.erase(it);
        for (size_t i = 1; i < at.size(); ++i)
            QCOMPARE(at[i] - at[i - 1], int64_t(ReportFrames));
        QVERIFY(base - at.back() < ReportFrames);
    }

    // The jukebox moves on at the first report that finds the device not playing; the next
    // track's first sound follows the end of the last within a few milliseconds.
    void nextTrackFollowsTheEndAtOnce()
    {
        MidiWriter first(0, 96);
        first.track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack(0);
        MidiWriter second(0, 96);
        second.track().noteOn(0, 0, 72, 100).noteOff(192, 0, 72).endOfTrack(0);
        open(first.bytes());
        play(0);
        int64_t endedAt = -1;
        auto c = connect(m_mmc.get(), &Mmc::StatusReport, this, [&] {
            if (endedAt < 0 && m_mmc->Mode() != Mmc::ModePlaying) {
                endedAt = int64_t(m_mmc->renderedSamples().size() / 2);
                m_mmc->setCommand("Close");
                open(second.bytes());
                play(0);
            }
        });
        m_mmc->advance(Rate);
        disconnect(c);
        QCOMPARE(endedAt, int64_t(Rate / 2));
        // Past the old note's fade, the new note sounds within a few milliseconds.
        std::vector<float> s;
        for (size_t i = size_t(endedAt) * 2; i < m_mmc->renderedSamples().size(); i += 2)
            s.push_back(m_mmc->renderedSamples()[i]);
        int64_t gap = -1;
        for (size_t i = 200; i < s.size(); ++i)
            if (std::fabs(s[i]) > Audible) {
                gap = int64_t(i);
                break;
            }
        QVERIFY2(gap >= 0 && gap < framesOf(10), qPrintable(QString::number(gap)));
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
    }

    // Paths are bytes handed to the file system unchanged.
    void oddFileNamesOpen_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("spaces") << QByteArray("  a track  .mid");
        QTest::newRow("UTF-8") << QByteArray("Fr\xc3\xa8re Jacques \xe2\x99\xab.kar");
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9 \xff\xfe.mid");
        QTest::newRow("no extension") << QByteArray("plain");
    }
    void oddFileNamesOpen()
    {
        QFETCH(QByteArray, name);
        const QByteArray path = QFile::encodeName(m_dir.path()) + '/' + name;
        QVERIFY(MidiWriter(0, 96).track().noteOn(0, 0, 60, 90).endOfTrack(96).save(path));
        m_mmc->setFileName(path);
        QCOMPARE(m_mmc->FileName(), path);
        m_mmc->setCommand("Open");
        const qint32 mode = m_mmc->Mode();
        const qint32 length = m_mmc->Length();
        ::unlink(path.constData()); // QTemporaryDir cannot remove a name that is not UTF-8
        QCOMPARE(mode, Mmc::ModeStopped);
        QCOMPARE(length, 500);
    }

    // Without sound the device still keeps real time: positions advance and tracks end,
    // and the end is reported.
    void silentClockKeepsTime()
    {
        Mmc::Options options;
        options.output = Mmc::Output::Silent;
        Mmc silent(options);
        QVERIFY(silent.waitUntilReady(10000));
        QVERIFY(!silent.probe());
        QCOMPARE(silent.outputName(), QString()); // opened when wanted
        MidiWriter w(0, 96);
        w.track().noteOn(0, 0, 60, 100).noteOff(48, 0, 60).endOfTrack(0); // 250 ms
        const QByteArray path = QFile::encodeName(m_dir.filePath("silent é.mid"));
        QVERIFY(w.save(path));
        qint32 modeAtReport = 0;
        connect(&silent, &Mmc::StatusReport, this, [&] { modeAtReport = silent.Mode(); });
        silent.setFileName(path);
        silent.setCommand("Open");
        silent.setFrom(0);
        silent.setCommand("Play");
        QTRY_VERIFY_WITH_TIMEOUT(silent.Position() > 0, 5000);
        QCOMPARE(silent.outputName(), QStringLiteral("silent clock"));
        QCOMPARE(silent.outputLatencyMs(), 0); // the clock's time is what would be heard
        QTRY_COMPARE_WITH_TIMEOUT(modeAtReport, Mmc::ModeStopped, 5000);
        QCOMPARE(silent.Position(), 250);
        // Closed, the clock stops after the grace, and the reports with it.
        silent.setCommand("Close");
        QTRY_COMPARE_WITH_TIMEOUT(silent.outputName(), QString(), Mmc::OutputGraceMs + 3000);
        QSignalSpy reports(&silent, &Mmc::StatusReport);
        QTest::qWait(3 * Mmc::ReportIntervalMs);
        QCOMPARE(reports.count(), 0);
    }

    // A pause is not a stalled output: the device does not open its output afresh however
    // long a track is held, and the track plays on when resumed.
    void pauseOutlastsTheOutputWatch()
    {
        Mmc::Options options;
        options.output = Mmc::Output::Silent;
        Mmc silent(options);
        QVERIFY(silent.waitUntilReady(10000));
        const QByteArray path = QFile::encodeName(m_dir.filePath("held.mid"));
        QVERIFY(MidiWriter(0, 96)
                    .track()
                    .noteOn(0, 0, 60, 100)
                    .noteOff(9600, 0, 60)
                    .endOfTrack()
                    .save(path)); // 50 s
        silent.setFileName(path);
        silent.setCommand("Open");
        silent.setFrom(0);
        silent.setCommand("Play");
        QTRY_VERIFY_WITH_TIMEOUT(silent.Position() > 0, 5000);
        silent.setCommand("Pause");
        const qint32 held = silent.Position();
        QTest::failOnWarning(QRegularExpression("output stopped"));
        QTest::qWait(2500); // longer than the watch gives a track that does not move
        QCOMPARE(silent.Position(), held);
        QCOMPARE(silent.Mode(), Mmc::ModePlaying);
        silent.setCommand("Resume");
        QTRY_VERIFY_WITH_TIMEOUT(silent.Position() > held + 50, 5000);
    }

    void failedOpenLeavesNoTrack_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
        QTest::newRow("missing file") << QByteArray();
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("text") << QByteArray("this is no midi file\n");
        QTest::newRow("header only, cut") << QByteArray("MThd\0\0\0\6\0", 9);
    }
    void failedOpenLeavesNoTrack()
    {
        QFETCH(QByteArray, bytes);
        open(oneNote(0, 96)); // a track open before: the failed Open leaves none
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
        if (bytes.isNull()) {
            m_mmc->setFileName(QFile::encodeName(m_dir.filePath("no such file.mid")));
            m_mmc->setCommand("Open");
        } else {
            open(bytes);
        }
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
        play(0);
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
        QCOMPARE(m_mmc->Length(), 0);
        QCOMPARE(m_mmc->Position(), 0);
        int reports = 0;
        auto c = connect(m_mmc.get(), &Mmc::StatusReport, this, [&] { ++reports; });
        m_mmc->advance(ReportFrames * 3);
        disconnect(c);
        QCOMPARE(reports, 3);
    }

    // GS messages as files send them, to device 16 (a Sound Canvas's own) or to every device:
    // part 11 made a rhythm part plays the drums, a kick on channel 11 sounding as on channel
    // 10 (within what two plays of one file differ by, some 1 % of the peak: the reverb).
    void gsRhythmPartPlaysDrums_data()
    {
        QTest::addColumn<int>("device");
        QTest::newRow("to device 16") << 0x10;
        QTest::newRow("to every device") << 0x7F;
    }
    void gsRhythmPartPlaysDrums()
    {
        QFETCH(int, device);
        const auto gs = [device](uint8_t a2, uint8_t a3, uint8_t value) {
            const int sum = 0x40 + a2 + a3 + value;
            return std::vector<uint8_t>{0x41,
                                        uint8_t(device),
                                        0x42,
                                        0x12,
                                        0x40,
                                        a2,
                                        a3,
                                        value,
                                        uint8_t((128 - sum % 128) % 128),
                                        0xF7};
        };
        const auto kick = [&](uint8_t channel) {
            MidiWriter w(0, 96);
            w.track().sysex(0, gs(0x00, 0x7F, 0x00)).sysex(0, gs(0x1A, 0x15, 0x01));
            w.noteOn(0, channel, 36, 100).noteOff(48, channel, 36).endOfTrack(96);
            open(w.bytes());
            play(0);
            const std::vector<float> left = render(Rate / 2);
            m_mmc->setCommand("Close");
            m_mmc->advance(1024);
            return left;
        };
        const std::vector<float> drums = kick(9), part = kick(10);
        float differ = 0;
        for (size_t i = 0; i < drums.size(); ++i)
            differ = std::max(differ, std::fabs(part[i] - drums[i]));
        const float loudest = peak(drums, 0, drums.size());
        QVERIFY(loudest > 0.01f);
        QVERIFY2(differ < loudest / 10, qPrintable(QString::number(differ / loudest)));
    }

    // Damaged and malformed files through the whole device: each is refused (no track) or
    // plays what can be read to its end, and nothing crashes or hangs.
    void damagedFilesPlayOrAreRefused_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("expect"); // "plays", "refused" or "either"

        const QByteArray good = oneNote(0, 96);
        QTest::newRow("cut in the middle") << good.left(good.size() - 6) << "plays";
        QTest::newRow("cut in the header") << good.left(10) << "refused";
        MidiWriter longLen(0, 96);
        longLen.track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack().chunkLength(100000);
        QTest::newRow("track longer than the file") << longLen.bytes() << "plays";
        MidiWriter huge(0, 96);
        huge.track().noteOn(0, 0, 60, 100).noteOff(0x0FFFFFFF, 0, 60).endOfTrack(0x0FFFFFFF);
        QTest::newRow("largest deltas") << huge.bytes() << "plays";
        MidiWriter noEnd(0, 96);
        noEnd.track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60);
        QTest::newRow("no end of track") << noEnd.bytes() << "plays";
        MidiWriter sysex(0, 96);
        sysex.track().sysex(0, {0x7E, 0x7F, 0x09, 0x01}).sysex(10, {0x41, 0x10, 0x42});
        sysex.raw(0, {0xF0, 0x05, 0x43, 0x10, 0x4C}).raw(0, {0xF7, 0x02, 0x01, 0x02});
        sysex.noteOn(0, 9, 36, 100).endOfTrack(96);
        QTest::newRow("unterminated and odd sysex") << sysex.bytes() << "plays";
        MidiWriter sysexLen(0, 96);
        sysexLen.track().noteOn(0, 0, 60, 100).raw(10, {0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 0x01});
        QTest::newRow("sysex longer than the track") << sysexLen.bytes() << "either";
        MidiWriter stray(0, 96);
        stray.track().raw(0, {0x3C, 0x40}).raw(0, {0xF1, 0x01}).raw(0, {0xFE});
        stray.raw(0, {0x90, 0x3C, 0x40}).raw(48, {0x3C, 0x00}).endOfTrack();
        QTest::newRow("data without status, system common") << stray.bytes() << "plays";
        MidiWriter chord(0, 96);
        chord.track();
        for (int i = 0; i < 600; ++i) // more voices than the synth has
            chord.noteOn(0, uint8_t(i % 16), uint8_t(20 + i % 90), 127);
        chord.endOfTrack(96);
        QTest::newRow("polyphony overflow") << chord.bytes() << "plays";
        MidiWriter zero(0, 96);
        zero.track().tempo(0, 0).noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
        QTest::newRow("tempo of zero") << zero.bytes() << "plays";
        MidiWriter noTracks(1, 96);
        noTracks.trackCount(0);
        QTest::newRow("no tracks") << noTracks.bytes() << "either";
        MidiWriter division0(0, 0);
        division0.track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
        QTest::newRow("division 0") << division0.bytes() << "either";
        QTest::newRow("RMID") << MidiWriter::rmid(good) << "plays";

        // Random damage to a real file, the same every run.
        QRandomGenerator random(20240601);
        MidiWriter base(1, 120);
        base.track().tempo(0, 400000).meta(0, 0x03, "name").endOfTrack();
        base.track().program(0, 0, 5).control(0, 0, 7, 90);
        for (int i = 0; i < 40; ++i)
            base.noteOn(10, 0, uint8_t(40 + i), 90).pitchBend(5, 0, uint16_t(i * 300));
        base.endOfTrack(10);
        const QByteArray clean = base.bytes();
        for (int n = 0; n < 24; ++n) {
            QByteArray damaged = clean;
            for (int k = 0; k < 1 + n % 6; ++k)
                damaged[int(random.bounded(14, int(damaged.size())))] = char(random.bounded(256));
            QTest::newRow(qPrintable(QStringLiteral("random damage %1").arg(n)))
                << damaged << "either";
        }

        // The third-party conformance files, damaged ones among them.
        const QDir corpus(conformanceDir());
        for (const QString& name : corpus.entryList({QStringLiteral("*.mid")}, QDir::Files)) {
            QFile f(corpus.filePath(name));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const bool refuse = name == QLatin1String("test-empty-file.mid") ||
                                name == QLatin1String("test-not-a-midi-file.mid");
            QTest::newRow(qPrintable(name)) << f.readAll() << (refuse ? "refused" : "plays");
        }
    }
    void damagedFilesPlayOrAreRefused()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, expect);
        open(file);
        const qint32 mode = m_mmc->Mode();
        QVERIFY(mode == Mmc::ModeNotOpen || mode == Mmc::ModeStopped);
        if (expect != QLatin1String("either"))
            QCOMPARE(mode == Mmc::ModeNotOpen, expect == QLatin1String("refused"));
        if (mode == Mmc::ModeNotOpen) {
            play(0);
            m_mmc->advance(ReportFrames);
            QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
            return;
        }
        // The first moment, then the last 300 ms after a chase through everything before.
        const qint32 length = m_mmc->Length();
        QVERIFY(length >= 0);
        play(0);
        m_mmc->advance(ReportFrames);
        play(std::max(0, length - 300));
        QVERIFY(playToEnd(Rate));
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
        QCOMPARE(m_mmc->Position(), length);
    }

    // A long run of events at one moment reaches the synth a budget per block, as from an
    // input queue: all of it, in order, while another track keeps its time. A chase through
    // such a run is spread over blocks too.
    void longRunAtOneMomentIsQueued_data()
    {
        QTest::addColumn<int>("controller");
        QTest::addColumn<int>("from");
        QTest::newRow("played: volume") << 7 << 0;
        QTest::newRow("chased: data entry, each one sent") << 6 << 100;
    }
    void longRunAtOneMomentIsQueued()
    {
        QFETCH(int, controller);
        QFETCH(int, from);
        const auto cc = uint8_t(controller);
        MidiWriter w(1, 96);
        w.track().control(0, 0, cc, 0);
        for (int i = 1; i < 20000; ++i) // running status: two bytes an event
            w.raw(0, {cc, uint8_t(i % 100)});
        w.raw(0, {cc, 127}).endOfTrack();
        w.track().noteOn(48, 1, 60, 100).noteOff(48, 1, 60).endOfTrack(); // at 250 ms
        open(w.bytes());
        play(from);
        m_mmc->advance(512);
        const int early = synth().channelController(0, controller);
        QVERIFY2(early >= 0 && early < 100, qPrintable(QString::number(early)));
        if (from == 0) {
            const std::vector<float> s = render(Rate / 2 - 512);
            const int64_t first = firstSound(s) + 512;
            QVERIFY2(first >= framesOf(250) && first < framesOf(250) + 96,
                     qPrintable(QString::number(first - framesOf(250))));
        }
        m_mmc->advance(2 * Rate);
        QCOMPARE(synth().channelController(0, controller), 127);
    }

    // A file read ahead plays as it was read, unless it has changed on disk since: then what
    // is there now is read, and a file that cannot be read fails as at any other "Open".
    void readAheadGivesWayToTheFileOnDisk_data()
    {
        QTest::addColumn<QByteArray>("ahead"); // what the file holds when it is read ahead
        QTest::addColumn<QString>("change");   // "none", "in place", "renamed over", "removed"
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<qint32>("length"); // 0: refused

        const QByteArray second = oneNote(0, 96);
        const QByteArray damaged = second.left(10);
        QTest::newRow("unchanged") << second << "none" << second << 1000;
        QTest::newRow("rewritten, longer") << second << "in place" << oneNote(0, 288) << 2000;
        // The same size: only the file's identity tells the two apart.
        QTest::newRow("replaced, same size") << second << "renamed over" << oneNote(0, 95) << 994;
        QTest::newRow("damaged since") << second << "in place" << damaged << 0;
        QTest::newRow("removed since") << second << "removed" << QByteArray() << 0;
        QTest::newRow("damaged when read ahead") << damaged << "none" << damaged << 0;
        QTest::newRow("mended since") << damaged << "in place" << second << 1000;
    }
    void readAheadGivesWayToTheFileOnDisk()
    {
        QFETCH(QByteArray, ahead);
        QFETCH(QString, change);
        QFETCH(QByteArray, now);
        QFETCH(qint32, length);
        const QString path = m_dir.filePath(QString::number(++m_files) + QStringLiteral(".mid"));
        const auto write = [](const QString& to, const QByteArray& bytes) {
            QFile f(to);
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                   f.write(bytes) == bytes.size();
        };
        QVERIFY(write(path, ahead));
        m_mmc->prepare(QFile::encodeName(path));
        QVERIFY(m_mmc->waitForReadAhead(30000));
        open(oneNote(0, 48)); // another file: it plays, meanwhile, as itself
        QCOMPARE(m_mmc->Length(), 750);
        play(0);
        m_mmc->advance(ReportFrames);
        if (change == QLatin1String("in place")) {
            QVERIFY(write(path, now));
        } else if (change == QLatin1String("renamed over")) {
            QVERIFY(write(path + QStringLiteral(".new"), now));
            QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                             QFile::encodeName(path).constData()) == 0);
        } else if (change == QLatin1String("removed")) {
            QVERIFY(QFile::remove(path));
        }

        m_mmc->setFileName(QFile::encodeName(path));
        m_mmc->setCommand("Open");
        if (length == 0) {
            QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
            QVERIFY(!m_mmc->song());
            return;
        }
        QCOMPARE(m_mmc->Length(), length);
        play(0);
        const std::vector<float> s = render(Rate / 2);
        QVERIFY(firstSound(s) >= 0);
        QVERIFY(playToEnd(4 * Rate));
        QCOMPARE(m_mmc->Position(), length);
    }

    // A big file is read on a thread of its own: "Open" and "Play" come back before it is
    // read, the device reading as playing at 0 with no length meanwhile; then it plays from
    // where "Play" asked. "Close", or another "Open", while it is read leaves it unplayed.
    void bigFileIsReadOffTheCallersThread()
    {
        MidiWriter w(0, 960);
        w.track().program(0, 0, 0).noteOn(0, 0, 60, 100);
        for (int i = 0; i < 1500000; ++i) // 4.5 MB: a note every tick
            w.raw(1, {uint8_t(61 + i % 2), 1});
        w.endOfTrack();
        const QByteArray big = w.bytes();
        QVERIFY(big.size() > (4 << 20));

        open(big);
        play(1000);
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);
        QCOMPARE(m_mmc->Position(), 0);
        QCOMPARE(m_mmc->Length(), 0);
        QVERIFY(!m_mmc->song());
        QTRY_VERIFY_WITH_TIMEOUT(m_mmc->Length() > 0, 30000);
        QVERIFY(m_mmc->song());
        QCOMPARE(m_mmc->Position(), 1000);
        m_mmc->advance(Rate / 10);
        QCOMPARE(m_mmc->Position(), 1100);
        QCOMPARE(m_mmc->Mode(), Mmc::ModePlaying);

        open(big);
        play(0);
        m_mmc->setCommand("Close");
        QCOMPARE(m_mmc->Mode(), Mmc::ModeNotOpen);
        open(big);
        open(oneNote(0, 96));
        QCOMPARE(m_mmc->Length(), 1000);
        QTest::qWait(1000); // the reads under way end meanwhile
        QCOMPARE(m_mmc->Length(), 1000);
        QCOMPARE(m_mmc->Mode(), Mmc::ModeStopped);
    }
};

QTEST_GUILESS_MAIN(TstMmc)
#include "tst_mmc.moc"
