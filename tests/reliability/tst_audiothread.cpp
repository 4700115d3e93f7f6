// The device with FluidSynth's real audio driver thread calling its render callback, while
// the window's thread opens, plays, moves, reads and closes tracks as fast as it can. The
// driver is ALSA's on its null device, which takes every period at once, so the render
// thread runs flat out and the two threads meet as often as they can. Built with
// ThreadSanitizer, this is where a data race between them shows.
#include "midiwriter.h"
#include "mmc.h"
#include "soundfontfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <random>

class TstAudioThread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup() { m_mmc.reset(); }
    void windowThreadAgainstRenderThread();
    void keyJumpsAgainstTheRenderThread();

private:
    QTemporaryDir m_dir;
    QList<QByteArray> m_tracks;
    std::unique_ptr<Mmc> m_mmc;
};

void TstAudioThread::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // No audio server is reached, and ALSA's default device is its null device.
    QFile asoundrc(m_dir.filePath(".asoundrc"));
    QVERIFY(asoundrc.open(QIODevice::WriteOnly));
    asoundrc.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    asoundrc.close();
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + m_dir.filePath("no-server")));
    qputenv("PIPEWIRE_REMOTE", QFile::encodeName(m_dir.filePath("no-pipewire")));
    qputenv("JACK_NO_START_SERVER", "1");

    for (int i = 0; i < 3; ++i) {
        MidiWriter w(0, 96);
        w.track().tempo(0, 500000).program(0, 0, uint8_t(i)).control(0, 0, 7, 100);
        for (int n = 0; n < 20; ++n)
            w.noteOn(n ? 4 : 0, 0, uint8_t(60 + n), 90).noteOff(4, 0, uint8_t(60 + n));
        w.endOfTrack();
        m_tracks << QFile::encodeName(m_dir.filePath(QString("t%1.mid").arg(i)));
        QVERIFY(w.save(m_tracks.back()));
    }
}

// A device of its own for each test, its output open on ALSA's null device.
void TstAudioThread::init()
{
    m_mmc = std::make_unique<Mmc>();
    Mmc& mmc = *m_mmc;
    QVERIFY(mmc.waitUntilReady(120000));
    if (!mmc.hasSoundFont())
        QSKIP("no SoundFont installed: the device opens no audio driver without one");
    mmc.setOutputWanted(true);
    QTRY_VERIFY_WITH_TIMEOUT(!mmc.outputName().isEmpty(), 10000);
    if (mmc.outputName() != QStringLiteral("ALSA"))
        QSKIP(qPrintable("ALSA's null device did not open; the output is " + mmc.outputName()));
}

void TstAudioThread::windowThreadAgainstRenderThread()
{
    Mmc& mmc = *m_mmc;

    const uint64_t renderReads = SoundFontFiles::renderThreadReads();
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        mmc.setFileName(m_tracks[i % m_tracks.size()]);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        for (int k = 0; k < 5; ++k) {
            QCoreApplication::processEvents(); // the device's reports
            const qint32 length = mmc.Length();
            const qint32 position = mmc.Position();
            QVERIFY(position >= 0 && position <= length);
            if (random() % 3 == 0) {
                mmc.setFrom(qint32(random() % uint32_t(length + 1)));
                mmc.setCommand("Play");
            }
        }
        mmc.setCommand("Close");
        QCOMPARE(mmc.Mode(), Mmc::ModeNotOpen);
    }
    // The render thread runs: a track played to its end, with no help from this thread.
    mmc.setFileName(m_tracks[0]);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    QTRY_COMPARE_WITH_TIMEOUT(mmc.Mode(), Mmc::ModeStopped, 20000);
    QCOMPARE(mmc.Position(), mmc.Length());
    QCOMPARE(SoundFontFiles::renderThreadReads(), renderReads);
}

// Key jumps beyond the keys pinned while tracks play, track after track: the render thread, lent
// the synth, renders the voices on while the pinner loads fonts, pins their zones and selects
// them; as each track begins, the zones and fonts of those before go.
void TstAudioThread::keyJumpsAgainstTheRenderThread()
{
    // Tracks of eight instruments each, most of them their own, holding chords that change every
    // beat.
    QList<QByteArray> tracks;
    for (int t = 0; t < 8; ++t) {
        MidiWriter w(0, 96);
        w.track().tempo(0, 500000);
        for (uint8_t ch = 0; ch < 8; ++ch)
            w.program(0, ch, uint8_t(t * 8 + ch * 13 % 64 + 1));
        for (int beat = 0; beat < 480; ++beat) {
            const auto key = [&](uint8_t ch) { return uint8_t(40 + ch * 5 + beat % 7); };
            for (uint8_t ch = 0; ch < 8; ++ch)
                w.noteOn(0, ch, key(ch), 90);
            for (uint8_t ch = 0; ch < 8; ++ch)
                w.noteOff(ch ? 0 : 96, ch, key(ch));
        }
        tracks << QFile::encodeName(m_dir.filePath(QString("chords%1.mid").arg(t)));
        QVERIFY(w.endOfTrack().save(tracks.back()));
    }

    Mmc& mmc = *m_mmc;
    mmc.setEvenLoudness(false); // no synth of the loudness analysis's beside the device's
    const uint64_t renderReads = SoundFontFiles::renderThreadReads();
    for (const QByteArray& track : tracks) {
        mmc.setFileName(track);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        for (int key : {12, -12, 5, -7, 12}) {
            // The render thread runs flat out: on a busy machine the track may have ended.
            if (mmc.Mode() != Mmc::ModePlaying) {
                mmc.setFrom(0);
                mmc.setCommand("Play");
            }
            QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > 200, 10000); // its voices sound
            mmc.setKey(key);
            QTRY_COMPARE_WITH_TIMEOUT(mmc.key(), key, 10000);
        }
    }
    QCOMPARE(SoundFontFiles::renderThreadReads(), renderReads);
    mmc.setCommand("Close");
}

QTEST_GUILESS_MAIN(TstAudioThread)
#include "tst_audiothread.moc"
