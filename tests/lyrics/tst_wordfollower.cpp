// Which syllable is heard, and when the next look is due, on a clock the test sets.
#include "karaokewriter.h"
#include "lyrics.h"
#include "smf.h"
#include "wordfollower.h"

#include <QTest>

namespace {

// Words with a syllable at each of `times` (multiples of 125 ms: whole ticks of the writer).
std::shared_ptr<const Lyrics> wordsAt(const QList<int>& times)
{
    KaraokeWriter k(KaraokeWriter::LyricEvents, 20 * KaraokeWriter::TicksPerSecond);
    for (int ms : times)
        k.text(uint32_t(ms * KaraokeWriter::TicksPerSecond / 1000), "la ");
    const QByteArray file = k.bytes();
    const auto* data = reinterpret_cast<const uint8_t*>(file.constData());
    const std::optional<smf::Song> song = smf::parse({data, size_t(file.size())});
    return song ? std::make_shared<const Lyrics>(Lyrics::fromSong(*song)) : nullptr;
}

const QList<int> Times{500, 1000, 1125, 2000};

} // namespace

class TstWordFollower : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void look_data();
    void look();
    void followsTheClock();
};

void TstWordFollower::look_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("latency");
    QTest::addColumn<bool>("moving");
    QTest::addColumn<int>("sung");
    QTest::addColumn<int>("wait"); // -1: no look due

    QTest::newRow("before the first, far from it") << qint64(0) << 0 << true << -1 << 100;
    QTest::newRow("before the first, near it") << qint64(450) << 0 << true << -1 << 38;
    QTest::newRow("on a syllable") << qint64(500) << 0 << true << 0 << 100;
    QTest::newRow("the latency holds it back") << qint64(520) << 30 << true << -1 << 2;
    QTest::newRow("heard exactly with the latency") << qint64(1030) << 30 << true << 1 << 100;
    QTest::newRow("just before the settling") << qint64(1110) << 0 << true << 1 << 3;
    QTest::newRow("settling: fine steps") << qint64(1111) << 0 << true << 1 << 2;
    QTest::newRow("after the last") << qint64(2500) << 0 << true << 3 << 100;
    QTest::newRow("a latency longer than the time played") << qint64(10) << 40 << true << -1 << 100;
    QTest::newRow("held: nothing to look at") << qint64(1110) << 0 << false << 1 << -1;
    QTest::newRow("at the end, held") << qint64(5000) << 0 << false << 3 << -1;
}

void TstWordFollower::look()
{
    QFETCH(qint64, position);
    QFETCH(int, latency);
    QFETCH(bool, moving);
    QFETCH(int, sung);
    QFETCH(int, wait);
    const auto words = wordsAt(Times);
    QVERIFY(words && words->syllables().size() == size_t(Times.size()));
    QCOMPARE(WordFollower::look(*words, {position, latency, moving}),
             (WordFollower::Look{sung, wait}));
}

// Each look reads the clock once, tells the syllable and asks for the next look; without a
// track or words it does nothing, and stop() cancels what was asked.
void TstWordFollower::followsTheClock()
{
    std::optional<WordFollower::Reading> now;
    QList<int> asked;
    WordFollower follower([&now] { return now; }, [&asked](int ms) { asked << ms; });
    QList<int> heard;
    connect(&follower, &WordFollower::heard, this, [&heard](int s) { heard << s; });

    now = WordFollower::Reading{600, 0, true};
    follower.follow(); // no words yet
    follower.setLyrics(wordsAt(Times));
    now.reset();
    follower.follow(); // no track open
    QVERIFY(heard.isEmpty() && asked.isEmpty());

    for (const WordFollower::Reading& r :
         {WordFollower::Reading{600, 0, true}, WordFollower::Reading{995, 0, true},
          WordFollower::Reading{1000, 0, false}}) {
        now = r;
        follower.follow();
    }
    follower.stop();
    QCOMPARE(heard, (QList<int>{0, 0, 1}));
    QCOMPARE(asked, (QList<int>{100, 2, -1, -1}));
}

QTEST_GUILESS_MAIN(TstWordFollower)
#include "tst_wordfollower.moc"
