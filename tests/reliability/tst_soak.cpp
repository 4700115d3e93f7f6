// A long run of the whole program: 2000 short tracks played by themselves over several
// rounds, with Stop, Start, ">|", ">>" and "|<" mixed in at random moments. Memory must stay
// flat after the first round, no voice may sound on after Stop, and no track may come twice
// in one round.
#include "dirlistbox.h"
#include "jukebox.h"
#include "soundfontfiles.h"
#include "temptree.h"

#include <QSet>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <random>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUAVORIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAVORIN_ASAN 1
#endif
#endif

namespace {

constexpr int Folders = 20;
constexpr int TracksPerFolder = 10;
constexpr int Plays = 2000;
// Tracks of 50 to 150 ms: ">>" jumps in the longer ones and goes on to the next in the others.
constexpr int ShortestMs = 50;
// Allowed growth of resident memory from the end of the first round to the end of the run.
[[maybe_unused]] constexpr long MarginKb = 2048;

long residentKb()
{
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

class TstSoak : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void twoThousandTracks();
};

void TstSoak::twoThousandTracks()
{
    TempTree tree;
    // Every track has an instrument of its own among the 128 (and a few a drum kit), so
    // that presets are pinned and unpinned all the way.
    for (int f = 0; f < Folders; ++f) {
        for (int t = 0; t < TracksPerFolder; ++t) {
            const int ms = ShortestMs + 25 * (t % 5);
            const uint8_t program = uint8_t((f * TracksPerFolder + t) * 37 % 128);
            const uint8_t channel = t == 9 ? 9 : 0;
            MidiWriter w;
            w.track().tempo(0, 500000).program(0, channel, program);
            w.noteOn(0, channel, 60, 100).noteOff(uint32_t(ms * 96 / 500), channel, 60);
            QVERIFY(tree.file(QByteArray::number(f) + "/" + QByteArray::number(t) + ".mid",
                              w.endOfTrack().bytes()));
        }
    }
    const uint64_t renderReads = SoundFontFiles::renderThreadReads();

    // With the real SoundFont notes sound, so "no voice after Stop" means something.
    const bool sound = !SoundFontFiles::findDefault().isEmpty();
    Jukebox box(FrmMainOptions::manualClock(sound ? QString() : QStringLiteral("none")));
    if (sound)
        QVERIFY(box.device().hasSoundFont());
    else
        qWarning("no SoundFont installed: the voice count is not checked");

    const auto start = [&] {
        box.window().dirList->setPath(tree.path()); // the user browses back to the top
        box.click(0);
        QCOMPARE(box.playList().TrackCount, qint16(Folders * TracksPerFolder));
    };
    int stopsWhileSounding = 0;
    const auto stop = [&] {
        stopsWhileSounding += box.device().probe()->activeVoiceCount() > 0;
        box.click(1);
        box.play(20); // the fade and the reset
        QCOMPARE(box.device().probe()->activeVoiceCount(), 0);
        QCOMPARE(box.device().Mode(), Mmc::ModeNotOpen);
    };

    // The actions come in the same order in every run; the tracks come in a new one each time,
    // from a seed that the run tells and that QUAVORIN_SOAK_SEED gives again.
    const QByteArray given = qgetenv("QUAVORIN_SOAK_SEED");
    bool valid = true;
    const uint32_t seed = given.isEmpty() ? std::random_device()() : given.toUInt(&valid);
    QVERIFY2(valid, "QUAVORIN_SOAK_SEED is not a number");
    box.window().Random.seed(seed);
    const QByteArray seedText = "QUAVORIN_SOAK_SEED=" + QByteArray::number(seed);

    // Memory is compared with the same presets in memory: stopped, after the same few tracks
    // have played on the device.
    QList<QByteArray> reference;
    for (uint8_t program : {0, 24, 48, 73}) {
        MidiWriter w;
        w.track().program(0, 0, program).noteOn(0, 0, 60, 100).noteOff(48, 0, 60);
        reference << tree.path() + "/ref" + QByteArray::number(program) + ".mid";
        QVERIFY(tree.file("ref" + QByteArray::number(program) + ".mid", w.endOfTrack().bytes()));
    }
    const auto settledKb = [&] {
        stop();
        for (const QByteArray& path : reference) {
            box.device().setFileName(path);
            box.device().setCommand("Open");
            box.device().setFrom(0);
            box.device().setCommand("Play");
            box.play(400);
        }
        box.device().setCommand("Close");
        box.play(100);
        // The loudness of the tracks is measured on a thread of its own, in wall time: memory
        // is compared once it has measured what it was given.
        box.device().waitForLoudness(60000);
        return residentKb();
    };

    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> action(0, 9999);
    const long startKb = residentKb();
    long firstRoundKb = 0;
    int stops = 0;
    start();
    while (box.choices.size() < Plays) {
        box.play(10);
        const int a = action(random);
        if (a < 300) {
            box.click(3); // >|
        } else if (a < 600) {
            box.click(4); // >>
        } else if (a < 700) {
            box.click(5); // |<
        } else if (a < 706) {
            stop();
            ++stops;
            start();
        }
        if (!firstRoundKb && box.choices.size() >= Folders * TracksPerFolder) {
            firstRoundKb = settledKb();
            start();
        }
    }
    const long lastKb = settledKb();
    QCOMPARE(SoundFontFiles::renderThreadReads(), renderReads);

    // No track twice within a round; a round that ran out held every track; the play list
    // begins its rounds where the listener does.
    QHash<int, QSet<QByteArray>> rounds;
    for (const Jukebox::Choice& c : box.choices) {
        const QByteArray what =
            c.path + " in round " + QByteArray::number(c.round) + ", " + seedText;
        QVERIFY2(c.played, what.constData());
        QSet<QByteArray>& seen = rounds[c.round];
        QVERIFY2(!seen.contains(c.path), ("twice: " + what).constData());
        QVERIFY2(c.beganRound == seen.isEmpty(), ("round begun or not: " + what).constData());
        seen.insert(c.path);
    }
    const auto full = std::count_if(rounds.begin(), rounds.end(), [](const auto& seen) {
        return seen.size() == Folders * TracksPerFolder;
    });
    qInfo("%lld tracks in %lld rounds (%lld whole), %d stops; resident memory %ld kB at the "
          "start, %ld kB after the first round, %ld kB at the end; %s",
          qlonglong(box.choices.size()), qlonglong(rounds.size()), qlonglong(full), stops, startKb,
          firstRoundKb, lastKb, seedText.constData());
    QVERIFY2(full >= 3, seedText.constData());
    if (sound)
        QVERIFY2(stopsWhileSounding > 0, seedText.constData());
#ifdef QUAVORIN_ASAN
    qInfo("AddressSanitizer holds freed memory back: resident memory is not compared");
#else
    QVERIFY2(lastKb - firstRoundKb <= MarginKb,
             qPrintable(QString("resident memory grew by %1 kB").arg(lastKb - firstRoundKb)));
#endif
}

QTEST_MAIN(TstSoak)
#include "tst_soak.moc"
