// File-system faults met by the whole program on real folder trees: files and folders that
// change between the scan and their turn, entries that are not what their names say, odd
// names, a vanished drive. In every case the window goes on, nothing blocks, and the
// jukebox moves on to the next track.
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "jukebox.h"
#include "temptree.h"
#include "volumes.h"

#include <QPushButton>
#include <QSet>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int TrackMs = 200;

// Ends the test process should a call block on a file: a hang becomes a failure.
struct Watchdog
{
    explicit Watchdog(unsigned seconds)
    {
        std::signal(SIGALRM, [](int) {
            const char message[] = "FAIL! : the window's thread blocked on a file\n";
            [[maybe_unused]] const ssize_t n = ::write(2, message, sizeof message - 1);
            ::_exit(1);
        });
        ::alarm(seconds);
    }
    ~Watchdog() { ::alarm(0); }
};

bool isRoot()
{
    return ::geteuid() == 0;
}

// What is done to a track between the scan and its turn.
using Damage = std::function<bool(TempTree&, const QByteArray& rel)>;

bool replaceBy(TempTree& tree, const QByteArray& rel, const QByteArray& contents)
{
    return tree.remove(rel) && tree.file(rel, contents);
}

bool sparseFile(const QByteArray& path, off_t size)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, size) == 0;
    return ::close(fd) == 0 && ok;
}

struct FakeVolumes : VolumeSource
{
    std::vector<Volume> list;
    std::vector<Volume> volumes() const override { return list; }
};

} // namespace

class TstFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void trackChangedBeforeItsTurn_data();
    void trackChangedBeforeItsTurn();
    void entriesThatAreNoTracksAreNotListed();
    void subfolderGoneBetweenCaptureAndVisit_data();
    void subfolderGoneBetweenCaptureAndVisit();
    void folderShownRemovedWhileBrowsing();
    void driveThatDisappears();
    void oddNamesPlayLikeAnyOther();

private:
    // Plays the round through and checks that the program goes on: every track chosen once,
    // `refused` ones refused by the device and passed over at the next report, then Stop and
    // a new Start.
    void playRoundAndGoOn(Jukebox& box, const QSet<QByteArray>& refused);
};

void TstFaults::playRoundAndGoOn(Jukebox& box, const QSet<QByteArray>& refused)
{
    const int count = box.playList().TrackCount;
    const qsizetype first = box.choices.size() - 1; // the track that Start chose
    QVERIFY(first >= 0);
    // Each good track takes its length, each refused one no more than one report interval.
    box.playUntilChosen(int(count - 1), count * (TrackMs + 2 * Mmc::ReportIntervalMs));
    QVERIFY(box.choices.size() - first >= count);
    QSet<QByteArray> seen;
    for (qsizetype i = first; i < first + count; ++i) {
        const Jukebox::Choice& c = box.choices[i];
        QVERIFY2(!seen.contains(c.path), c.path.constData());
        seen.insert(c.path);
        QVERIFY2(c.played != refused.contains(c.path), c.path.constData());
    }

    // Still running: the next round begins, and Stop and Start act as ever.
    box.playUntilChosen(1, TrackMs + 2 * Mmc::ReportIntervalMs);
    QVERIFY(box.running());
    box.click(1);
    QVERIFY(!box.running());
    QCOMPARE(box.device().Mode(), Mmc::ModeNotOpen);
}

void TstFaults::trackChangedBeforeItsTurn_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::newRow("deleted") << Damage(
        [](TempTree& t, const QByteArray& rel) { return t.remove(rel); });
    QTest::newRow("garbage") << Damage([](TempTree& t, const QByteArray& rel) {
        return replaceBy(t, rel,
                         QByteArray("MThd\x00\x00\x00\x06garbage\xff\xfe", 17).repeated(50));
    });
    QTest::newRow("zero length") << Damage(
        [](TempTree& t, const QByteArray& rel) { return replaceBy(t, rel, {}); });
    QTest::newRow("a folder") << Damage(
        [](TempTree& t, const QByteArray& rel) { return t.remove(rel) && t.mkdir(rel); });
    QTest::newRow("a named pipe") << Damage(
        [](TempTree& t, const QByteArray& rel) { return t.remove(rel) && t.fifo(rel); });
    QTest::newRow("a device") << Damage([](TempTree& t, const QByteArray& rel) {
        return t.remove(rel) && t.symlink("/dev/zero", rel);
    });
    QTest::newRow("a dangling link") << Damage([](TempTree& t, const QByteArray& rel) {
        return t.remove(rel) && t.symlink(t.path("nowhere.mid"), rel);
    });
    QTest::newRow("far too large") << Damage([](TempTree& t, const QByteArray& rel) {
        return t.remove(rel) && sparseFile(t.path(rel), off_t(4) << 30);
    });
    // Tracks with no time in them count as played at once.
    QTest::newRow("only meta events") << Damage([](TempTree& t, const QByteArray& rel) {
        return replaceBy(t, rel, MidiWriter().track().meta(0, 0x03, "title").endOfTrack().bytes());
    });
    QTest::newRow("every event at tick 0") << Damage([](TempTree& t, const QByteArray& rel) {
        MidiWriter w;
        w.track().program(0, 0, 5).noteOn(0, 0, 60, 100).noteOff(0, 0, 60).endOfTrack();
        return replaceBy(t, rel, w.bytes());
    });
}

void TstFaults::trackChangedBeforeItsTurn()
{
    QFETCH(Damage, damage);
    TempTree tree;
    for (const char* rel : {"A/one.mid", "A/two.mid", "A/three.kar", "B/four.mid", "B/five.mid"})
        QVERIFY(tree.file(rel, MidiWriter::oneNote(TrackMs)));
    Jukebox box;
    box.window().dirList->setPath(tree.path());
    const Watchdog watchdog(30);
    box.click(0);
    box.play(0);
    QCOMPARE(box.playList().TrackCount, qint16(5));

    // A track not played yet: the one after the playing one in the list's order.
    const PlayList& list = box.playList();
    qint16 victim = 0;
    while (list.TrackPlayed[size_t(victim)] != 0)
        ++victim;
    const QByteArray path = list.TrackPath(victim);
    QVERIFY(damage(tree, path.mid(tree.path().size() + 1)));

    playRoundAndGoOn(box, {path});
}

void TstFaults::entriesThatAreNoTracksAreNotListed()
{
    TempTree tree;
    QVERIFY(tree.file("A/good.mid", MidiWriter::oneNote(TrackMs)));
    QVERIFY(tree.file("A/empty.mid"));
    QVERIFY(tree.mkdir("A/folder.mid"));
    QVERIFY(tree.fifo("A/pipe.mid"));
    QVERIFY(tree.symlink("/dev/null", "A/device.kar"));
    QVERIFY(tree.symlink(tree.path("A/missing.mid"), "A/dangling.mid"));
    QVERIFY(tree.symlink(tree.path("A/good.mid"), "A/link.mid"));
    QVERIFY(sparseFile(tree.path("A/huge.mid"), off_t(4) << 30));
    Jukebox box;
    box.window().dirList->setPath(tree.path());
    const Watchdog watchdog(30);
    box.click(0);
    box.play(0);

    // Only regular files, and links to them, are tracks; the empty and the huge file are
    // listed but refused when their turn comes.
    QSet<QByteArray> names;
    for (qint16 k = 0; k < box.playList().TrackCount; ++k)
        names.insert(box.playList().TrackNames[size_t(k)]);
    QCOMPARE(names, (QSet<QByteArray>{"good.mid", "link.mid", "empty.mid", "huge.mid"}));
    playRoundAndGoOn(box, {tree.path("A/empty.mid"), tree.path("A/huge.mid")});
}

void TstFaults::subfolderGoneBetweenCaptureAndVisit_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::newRow("removed") << Damage(
        [](TempTree& t, const QByteArray& rel) { return t.remove(rel); });
    QTest::newRow("replaced by a file") << Damage([](TempTree& t, const QByteArray& rel) {
        return t.remove(rel) && t.file(rel, "not a folder");
    });
    QTest::newRow("unreadable") << Damage(
        [](TempTree& t, const QByteArray& rel) { return t.deny(rel); });
}

void TstFaults::subfolderGoneBetweenCaptureAndVisit()
{
    QFETCH(Damage, damage);
    if (isRoot() && QByteArray(QTest::currentDataTag()) == "unreadable")
        QSKIP("permissions do not stop root from reading; the other rows cover a folder gone");
    TempTree tree;
    for (const char* rel : {"A/one.mid", "A/two.mid", "B/three.mid", "B/four.mid", "C/five.mid"})
        QVERIFY(tree.file(rel, MidiWriter::oneNote(TrackMs)));
    Jukebox box;
    DirListBox& dirList = *box.window().dirList;
    dirList.setPath(tree.path());
    // The scan has captured A, B and C; as it reads A, B goes.
    bool damaged = false;
    const QByteArray a = tree.path("A");
    const FileModel& read = box.playList().folderRead();
    QObject::connect(&read, &FileModel::modelReset, &dirList, [&] {
        if (!damaged && read.path() == a)
            damaged = damage(tree, "B");
    });
    box.click(0);
    QVERIFY(damaged);
    box.play(0);

    QCOMPARE(box.playList().FolderCount, qint16(3));
    QCOMPARE(box.playList().TrackCount, qint16(3)); // A's two and C's one
    playRoundAndGoOn(box, {});
}

void TstFaults::folderShownRemovedWhileBrowsing()
{
    TempTree tree;
    for (const char* rel : {"shown/A/one.mid", "shown/B/two.mid", "other/C/three.mid"})
        QVERIFY(tree.file(rel, MidiWriter::oneNote(TrackMs)));
    Jukebox box;
    DirListBox& dirList = *box.window().dirList;
    dirList.setPath(tree.path("shown"));
    QCOMPARE(dirList.ListCount(), qint16(2));
    QVERIFY(tree.remove("shown"));

    // Start on the folder that has gone: the subfolders still listed cannot be visited, so
    // nothing is found, nothing plays and the jukebox stops again.
    box.click(0);
    QCOMPARE(box.playList().TrackCount, qint16(0));
    QVERIFY(!box.running());
    box.play(500);
    QCOMPARE(box.device().Mode(), Mmc::ModeNotOpen);

    // The scan left the list in a subfolder that has gone. The user goes up, through the
    // folder that has gone too, and on to a folder that is there.
    QCOMPARE(dirList.Path(), tree.path("shown/B"));
    dirList.setPath(dirList.List(-2));
    QCOMPARE(dirList.Path(), tree.path("shown"));
    QCOMPARE(dirList.ListCount(), qint16(0));
    dirList.setPath(dirList.List(-2));
    QCOMPARE(dirList.Path(), tree.path());
    QCOMPARE(dirList.ListCount(), qint16(1));
    dirList.setPath(tree.path("other"));
    box.click(0);
    box.play(0);
    QCOMPARE(box.playList().TrackCount, qint16(1));
    QCOMPARE(box.device().Mode(), Mmc::ModePlaying);
    QCOMPARE(box.device().FileName(), tree.path("other/C/three.mid"));
}

void TstFaults::driveThatDisappears()
{
    TempTree tree;
    for (const char* rel : {"d1/A/one.mid", "d2/B/two.mid", "d2/B/three.mid", "d2/C/four.mid"})
        QVERIFY(tree.file(rel, MidiWriter::oneNote(TrackMs)));
    auto volumes = std::make_shared<FakeVolumes>();
    volumes->list = {{tree.path("d1"), "one"}, {tree.path("d2"), "two"}};
    FrmMainOptions options = FrmMainOptions::manualClock(QStringLiteral("none"));
    options.volumes = volumes;
    Jukebox box(options);
    FrmMain& frm = box.window();
    frm.drvList->setDrive(tree.path("d2"));
    frm.dirList->setPath(tree.path("d2"));
    const Watchdog watchdog(30);
    box.click(0);
    box.play(0);
    QCOMPARE(box.playList().TrackCount, qint16(3));

    // The drive goes while its first track plays: the rest of the round is refused, one
    // report each, and the program runs on.
    QVERIFY(tree.remove("d2"));
    volumes->list.pop_back();
    box.playUntilChosen(4, 2000);
    QVERIFY(box.choices.size() >= 5);
    for (qsizetype i = 1; i < box.choices.size(); ++i)
        QVERIFY(!box.choices[i].played);
    QVERIFY(box.running());
    box.click(1);

    // The user chooses the other drive, then the one that has gone: the drive list falls
    // back to the drive of the folder shown, and Start plays from there.
    Q_EMIT frm.drvList->activated(0);
    QCOMPARE(frm.dirList->Path(), tree.path("d1"));
    Q_EMIT frm.drvList->activated(1);
    QCOMPARE(frm.drvList->currentIndex(), 0);
    QCOMPARE(frm.dirList->Path(), tree.path("d1"));
    box.click(0);
    box.play(0);
    QCOMPARE(box.device().FileName(), tree.path("d1/A/one.mid"));
    QCOMPARE(box.device().Mode(), Mmc::ModePlaying);
}

void TstFaults::oddNamesPlayLikeAnyOther()
{
    TempTree tree;
    const QByteArray notUtf8 = "caf\xe9 \xff\xfe";
    const QByteArray longest = QByteArray(251, 'n') + ".mid"; // 255 bytes, the most a name has
    // A chain of folders whose full path comes near the system's limit of 4096 bytes.
    QByteArray deep = "deep";
    while (tree.path(deep).size() + 2 * 200 + 20 < 4000)
        deep += '/' + QByteArray(200, 'd');
    const QByteArray tracks[] = {
        "top/" + notUtf8 + "/" + notUtf8 + ".mid",
        "top/long/" + longest,
        "top/spaces and, commas/a; b.kar",
        "top/" + QByteArray("\xe6\x97\xa5\xe6\x9c\xac") + "/\xe6\xad\x8c.MID",
        "elsewhere/linked.mid",
        deep + "/" + QByteArray(200, 'e') + "/t.mid",
    };
    for (const QByteArray& rel : tracks)
        QVERIFY2(tree.file(rel, MidiWriter::oneNote(TrackMs)), rel.constData());
    QVERIFY(tree.symlink(tree.path("elsewhere"), "top/link to a folder"));
    QVERIFY(tree.symlink(tree.path("top/gone"), "top/dangling link"));
    QVERIFY(tree.symlink(tree.path("nothing.mid"), "top/long/dangling.mid"));
    QVERIFY(tree.mkdir(deep));

    Jukebox box;
    box.window().dirList->setPath(tree.path("top"));
    box.click(0);
    box.play(0);
    const QSet<QByteArray> expected{tree.path(tracks[0]), tree.path(tracks[1]),
                                    tree.path(tracks[2]), tree.path(tracks[3]),
                                    tree.path("top/link to a folder/linked.mid")};
    QCOMPARE(box.playList().TrackCount, qint16(expected.size()));
    playRoundAndGoOn(box, {});
    QSet<QByteArray> played;
    for (const Jukebox::Choice& c : box.choices)
        played.insert(c.path);
    QVERIFY(expected - played == QSet<QByteArray>{});

    // The deep folder: its one subfolder's track, by a path of nearly 4000 bytes.
    box.window().dirList->setPath(tree.path(deep));
    box.click(0);
    box.play(0);
    QCOMPARE(box.device().FileName(), tree.path(tracks[5]));
    QCOMPARE(box.device().Mode(), Mmc::ModePlaying);
}

QTEST_MAIN(TstFaults)
#include "tst_faults.moc"
