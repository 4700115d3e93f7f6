/*
 * Checks how a play list is gathered from folders on disk and how tracks are then chosen from it
 * at random. The scanning tests build a temporary tree, point a linked set of browser lists at its
 * root and call Initialise, which walks the subfolders through those lists; they then compare the
 * track tables and the folder the browser ends on. The choosing tests mostly skip the disk: they
 * fill the tables by hand and feed Choose known or seeded random numbers. Across both, a played
 * flag is 0 for a track still to come and -1 for one already chosen.
 */
#include "browserlinks.h"
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "paths.h"
#include "playlist.h"
#include "rnd.h"
#include "temptree.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMap>
#include <QSet>
#include <QTest>

#include <cmath>
#include <deque>

namespace {

// The three lists kept in step, as on the window.
struct Browser
{
    DriveListBox drvList;
    DirListBox dirList;
    FileListBox filList;
    // After this link, moving dirList is enough: the tests only ever set its path, yet expect
    // filList to follow to the same folder.
    Browser() { linkBrowser(&drvList, &dirList, &filList); }
};

// Draws from a fixed sequence, then from a seeded generator.
struct Draws
{
    std::deque<float> values;
    Rnd rnd;
    Draws(std::initializer_list<float> list) : values(list)
    {
        // The source captures `this`, so a Draws has to stay where it was built for as long as its
        // rnd is in use.
        rnd.setSource([this] {
            if (values.empty()) {
                return fallback.next();
            }
            const float r = values.front();
            values.pop_front();
            return r;
        });
    }
    // Takes over once `values` is empty, so a choice that needs more draws than the test listed
    // can still finish.
    Rnd fallback;
};

// The largest float under 1, that is 1 - 2^-24. It probes the top end of the range: scaled by a
// count it must still give the last index, never the count itself.
constexpr float justBelowOne = 0x1.fffffep-1f;

// Reads up to TrackCount rather than to the size of the tables. The qint16 index is wide enough
// because a full list holds 20001 tracks, below the limit of 32767.
QList<QByteArray> tracks(const PlayList& list)
{
    QList<QByteArray> paths;
    for (qint16 k = 0; k < list.TrackCount; ++k) {
        paths << list.TrackPath(k);
    }
    return paths;
}

// A list of `count` unplayed tracks, as a scan leaves it, without the folders to scan.
void fill(PlayList& list, int count)
{
    for (int k = 0; k < count; ++k) {
        list.TrackFolders.push_back("/music/");
        list.TrackNames.push_back(QByteArray::number(k) + ".mid");
        list.TrackPlayed.push_back(0);
    }
    // Sets the count instead of adding to it, so the list passed in must be a fresh one.
    list.TrackCount = static_cast<qint16>(count);
}

// The lines the scan says in the diagnostics while the object lives, with them turned on.
struct Said
{
    // The handler is a plain function pointer, so its lambda cannot capture anything; that is why
    // the lines live in a static list. The list outlives each object and is cleared here, so two
    // of these objects must not overlap.
    Said()
    {
        lines().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("quavorin.*=true"));
        previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext& c, const QString& m) {
                // Keeps only the program's own categories, so a warning from Qt cannot upset the
                // tests that compare the exact lines.
                if (QByteArray(c.category).startsWith("quavorin.")) {
                    lines() << m;
                }
            });
    }
    ~Said()
    {
        // Puts the earlier handler back and drops the filter rules, so later tests run with the
        // usual logging.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules({});
    }
    static QStringList& lines()
    {
        static QStringList said;
        return said;
    }
    QtMessageHandler previous;
};

} // namespace

// Qt Test runs the private slots in the order declared, and a slot whose name ends in _data
// supplies the rows for the slot it is named after. Every test builds its own PlayList, so none
// depends on what another left behind.
class TstPlayList : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scan_data();
    void scan();
    void secondScanStartsFromTheFolderShownAndDropsTheOldEntries();
    void capacitiesAreTakenInFullAndNeverExceeded();
    void tracksOverTheCapacityComeFromEveryFolder_data();
    void tracksOverTheCapacityComeFromEveryFolder();
    void choice_data();
    void choice();
    void roundPlaysEveryTrackOnceThenStartsAgain();
    void drawnAheadIsWhatPlaysNext();
    void emptyListChoosesNothing();
};

// An empty shownAfter stands for the root of the tree, the case where there is no subfolder to
// move into.
void TstPlayList::scan_data()
{
    QTest::addColumn<QList<QByteArray>>("files"); // relative paths; a trailing "/" makes a folder
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<QByteArray>("shownAfter");

    QTest::newRow("no subfolders")
        << QList<QByteArray>{"top.mid"} << QList<QByteArray>{} << QByteArray("");
    // A/song.midi is left out because the extension has to match in full. A yields no track but is
    // still visited, so the browser ends there.
    QTest::newRow("files of the folder itself and deeper ones are left out")
        << QList<QByteArray>{"top.mid", "A/deeper/six.mid", "A/notes.txt", "A/song.midi"}
        << QList<QByteArray>{} << QByteArray("A");
    // The files are given out of order on purpose. The expected order ignores case (One, three,
    // two), .MID counts as .mid, and x.wav is dropped.
    QTest::newRow("two subfolders, 3 and 2, in the lists' order")
        << QList<QByteArray>{"b/four.MID",  "a/two.kar",  "a/One.mid",
                             "a/three.mid", "b/five.mid", "b/x.wav"}
        << QList<QByteArray>{"a/One.mid", "a/three.mid", "a/two.kar", "b/five.mid", "b/four.MID"}
        << QByteArray("b");
    QTest::newRow("a subfolder without tracks adds nothing")
        << QList<QByteArray>{"A/one.mid", "B/", "C/two.mid"}
        << QList<QByteArray>{"A/one.mid", "C/two.mid"} << QByteArray("C");
    // Plain byte order would run "Folder 10", "folder 9", "sp ace" and then the name starting with
    // byte 0xc3. The expected order puts that last one first, ignores case and sets 9 before 10.
    // The name with 0xff 0xfe is not valid UTF-8, so paths have to stay raw bytes all the way
    // through.
    QTest::newRow("odd names, visited as the locale sorts them")
        << QList<QByteArray>{"sp ace/\xff\xfe.mid", "\xc3\xa9t\xc3\xa9/a b.kar", "Folder 10/x.mid",
                             "folder 9/y.mid"}
        << QList<QByteArray>{"\xc3\xa9t\xc3\xa9/a b.kar", "folder 9/y.mid", "Folder 10/x.mid",
                             "sp ace/\xff\xfe.mid"}
        << QByteArray("sp ace");
}

void TstPlayList::scan()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(QByteArray, shownAfter);

    TempTree tree;
    for (const QByteArray& f : files) {
        QVERIFY(f.endsWith('/') ? tree.mkdir(f) : tree.file(f, "MThd"));
    }
    Browser b;
    b.dirList.setPath(tree.path());
    PlayList list;
    list.Initialise(b.dirList);

    QList<QByteArray> want;
    for (const QByteArray& e : expected) {
        want << tree.path() + '/' + e;
    }
    QCOMPARE(tracks(list), want);
    for (qint16 k = 0; k < list.TrackCount; ++k) {
        // Each track stores its folder with exactly one closing slash, while list.Folders holds
        // the same folders without one. Tests that match the two chop the last character first.
        QVERIFY(list.TrackFolders[k].endsWith('/'));
        QVERIFY(!list.TrackFolders[k].endsWith("//"));
        QCOMPARE(list.TrackPlayed[k], qint16(0));
    }
    // The browser stays on the last subfolder visited, and the file list shows it.
    const QByteArray shown = shownAfter.isEmpty() ? tree.path() : tree.path(shownAfter);
    QCOMPARE(b.dirList.Path(), shown);
    QCOMPARE(b.filList.Path(), shown);
    // Their rows too, built when the scan ends: the folder highlighted with its subfolders
    // below it, and the folder's tracks.
    const int chain = b.dirList.chainLength();
    // The first `chain` rows lead down to the folder shown, which sits at row chain - 1; its
    // subfolders follow from row `chain` on. ListCount counts the subfolders only, hence the sum.
    QCOMPARE(b.dirList.model()->rowCount(), chain + b.dirList.ListCount());
    QCOMPARE(b.dirList.ListIndex(), qint16(-1));
    QCOMPARE(b.dirList.model()->index(chain - 1, 0).data().toString(),
             browser::displayName(shown.mid(shown.lastIndexOf('/') + 1)));
    for (qint16 i = 0; i < b.dirList.ListCount(); ++i) {
        const QByteArray sub = b.dirList.List(i);
        QCOMPARE(b.dirList.model()->index(chain + i, 0).data().toString(),
                 browser::displayName(sub.mid(sub.lastIndexOf('/') + 1)));
    }
    QCOMPARE(b.filList.model()->rowCount(), b.filList.ListCount());
    for (qint16 j = 0; j < b.filList.ListCount(); ++j) {
        QCOMPARE(b.filList.model()->index(j, 0).data().toString(),
                 browser::displayName(b.filList.List(j)));
    }
}

void TstPlayList::secondScanStartsFromTheFolderShownAndDropsTheOldEntries()
{
    TempTree tree;
    for (const char* f : {"A/1.mid", "A/2.mid", "A/3.mid", "B/x/4.mid", "B/y/5.mid"}) {
        QVERIFY(tree.file(f));
    }
    Browser b;
    b.dirList.setPath(tree.path());
    PlayList list;
    list.Initialise(b.dirList);
    QCOMPARE(list.TrackCount, qint16(3)); // A only: B's tracks lie deeper
    Rnd rnd;
    // Marks one of the three tracks as played, so the zero flags checked after the second scan
    // show that the old flags were not carried over.
    list.Choose(rnd);

    b.dirList.setPath(tree.path("B"));
    list.Initialise(b.dirList);
    QCOMPARE(tracks(list), (QList<QByteArray>{tree.path("B/x/4.mid"), tree.path("B/y/5.mid")}));
    QCOMPARE(list.TrackPlayed[0], qint16(0));
    QCOMPARE(list.TrackPlayed[1], qint16(0));
    // Nothing of the first scan's three tracks or its two folders is left in the tables.
    QCOMPARE(list.TrackFolders.size(), size_t(2));
    QCOMPARE(list.TrackNames.size(), size_t(2));
    QCOMPARE(list.TrackPlayed.size(), size_t(2));
    QCOMPARE(list.FolderCount, qint16(2));
    QCOMPARE(list.Folders, (std::vector<QByteArray>{tree.path("B/x"), tree.path("B/y")}));
    // Ten draws from two tracks cross several rounds; an index of 2 would point at an entry left
    // from the first scan.
    for (int i = 0; i < 10; ++i) {
        QVERIFY(list.Choose(rnd) < 2);
    }
}

void TstPlayList::capacitiesAreTakenInFullAndNeverExceeded()
{
    // 1003 subfolders of 20 tracks: 1001 folders are chosen, then 20001 of their 20020
    // tracks, 19 or 20 from each folder.
    TempTree tree;
    QList<QByteArray> all;
    for (int i = 0; i < 1003; ++i) {
        // Padding to four digits makes name order equal to number order, so `all` is already in
        // the order in which the lists show the folders.
        const QByteArray folder = QByteArray::number(i).rightJustified(4, '0');
        for (int j = 0; j < 20; ++j) {
            QVERIFY(
                tree.file(folder + "/t" + QByteArray::number(j).rightJustified(2, '0') + ".mid"));
        }
        all << tree.path(folder);
    }
    Browser b;
    b.dirList.setPath(tree.path());
    PlayList list;
    // The storage reserved at construction takes a full scan without moving.
    const void* const storage[] = {list.Folders.data(), list.TrackFolders.data(),
                                   list.TrackNames.data(), list.TrackPlayed.data()};
    const Said said;
    list.Initialise(b.dirList);
    QCOMPARE(list.Folders.data(), storage[0]);
    QCOMPARE(list.TrackFolders.data(), storage[1]);
    QCOMPARE(list.TrackNames.data(), storage[2]);
    QCOMPARE(list.TrackPlayed.data(), storage[3]);
    QCOMPARE(list.FolderCount, qint16(1001));
    QCOMPARE(list.TrackCount, qint16(20001));
    QCOMPARE(said.lines(),
             (QStringList{"this scan took 1001 of 1003 subfolders, at random: 2 left out (the play "
                          "list holds 1001)",
                          "this scan took 20001 of 20020 tracks, from every folder in proportion: "
                          "19 left out (the play list holds 20001)"}));
    // The folders chosen, in the lists' order, each with its share of tracks.
    qsizetype at = -1;
    QMap<QByteArray, int> taken;
    for (const QByteArray& folder : list.Folders) {
        // Searching from just past the previous match proves three things at once: the folder
        // exists, is not repeated and comes in order. A miss gives -1, which is never greater than
        // `at`.
        const qsizetype next = all.indexOf(folder, at + 1);
        QVERIFY2(next > at, folder.constData());
        at = next;
    }
    QSet<QByteArray> seenTracks;
    for (qint16 k = 0; k < list.TrackCount; ++k) {
        const QByteArray folder = list.TrackFolders[k].chopped(1);
        QVERIFY(std::find(list.Folders.begin(), list.Folders.end(), folder) != list.Folders.end());
        ++taken[folder];
        seenTracks.insert(list.TrackPath(k));
        QCOMPARE(list.TrackPlayed[k], qint16(0));
    }
    QCOMPARE(seenTracks.size(), 20001);
    QCOMPARE(taken.size(), 1001);
    for (int n : taken) {
        // The even share is 20 * 20001 / 20020 = 19.98, so 19 folders give up one track each: 982
        // * 20 + 19 * 19 = 20001.
        QVERIFY(n == 19 || n == 20);
    }
    QCOMPARE(b.dirList.Path(), list.Folders.back()); // the scan ends in the last folder chosen

    // A whole round of 20001 tracks: each exactly once.
    Rnd rnd;
    rnd.seed(7);
    std::vector<bool> seen(list.TrackCount);
    for (int n = 0; n < list.TrackCount; ++n) {
        const qint16 k = list.Choose(rnd);
        QVERIFY(k >= 0 && k < list.TrackCount);
        QVERIFY(!seen[k]);
        seen[k] = true;
    }
    qInfo("draws for a round of %d tracks: %llu", int(list.TrackCount), list.draws());

    // The next scan makes its own choice.
    const std::vector<QByteArray> before = list.Folders;
    // The first scan left the browser inside the last folder chosen, which has no subfolders, so
    // it must go back to the root before scanning again.
    b.dirList.setPath(tree.path());
    list.Initialise(b.dirList);
    QCOMPARE(list.FolderCount, qint16(1001));
    // There are 1003 * 1002 / 2 = 502503 ways to leave out two folders, so two independent choices
    // are very unlikely to match.
    QVERIFY(list.Folders != before);
}

void TstPlayList::tracksOverTheCapacityComeFromEveryFolder_data()
{
    QTest::addColumn<QList<int>>("sizes"); // tracks in each folder

    // 20006 tracks in all, 5 too many. The shares come to about 19985.004, 9.9975, 4.999 and
    // 0.9998, so the folder with a single track may give 1 or 0.
    QTest::newRow("a large folder and small ones") << QList<int>{19990, 10, 5, 1};
    // Parentheses matter here: they make 300 entries of 100, where braces would make the two
    // entries 300 and 100. Of 30000 tracks each folder's share is 66.67, so 66 or 67 are taken.
    QTest::newRow("the library of 300 albums") << QList<int>(300, 100);
}

// Each folder gives its share of the capacity, the whole number below or above it.
void TstPlayList::tracksOverTheCapacityComeFromEveryFolder()
{
    QFETCH(QList<int>, sizes);
    TempTree tree;
    qint64 found = 0;
    for (int i = 0; i < sizes.size(); ++i) {
        // Empty files: the scan only lists their names.
        const QByteArray folder = "album " + QByteArray::number(i).rightJustified(3, '0') + "/";
        for (int j = 0; j < sizes[i]; ++j) {
            QVERIFY(tree.file(folder + QByteArray::number(j) + ".mid"));
        }
        found += sizes[i];
    }
    Browser b;
    b.dirList.setPath(tree.path());
    PlayList list;
    const Said said;
    list.Initialise(b.dirList);

    QCOMPARE(list.TrackCount, qint16(PlayList::TrackCapacity));
    // Both rows stay under the limit of 1001 folders, so only the line about tracks is expected.
    QCOMPARE(said.lines().size(), 1);
    QVERIFY(said.lines()[0].contains(QString("%1 left out").arg(found - PlayList::TrackCapacity)));
    QSet<QByteArray> distinct;
    QList<int> taken(sizes.size());
    for (qint16 k = 0; k < list.TrackCount; ++k) {
        const qsizetype i =
            std::find(list.Folders.begin(), list.Folders.end(), list.TrackFolders[k].chopped(1)) -
            list.Folders.begin();
        // A folder that is not found gives the end position, which this stops before it can index
        // `taken`.
        QVERIFY(i < sizes.size());
        ++taken[i];
        distinct.insert(list.TrackPath(k));
        // A name paired with the wrong folder while tracks were being left out would give a path
        // that is not on disk.
        QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(list.TrackPath(k))));
    }
    QCOMPARE(distinct.size(), int(list.TrackCount));
    for (int i = 0; i < sizes.size(); ++i) {
        const double share = double(sizes[i]) * PlayList::TrackCapacity / double(found);
        // When the share is a whole number, floor and ceil agree and the count must match it
        // exactly.
        QVERIFY2(
            taken[i] == int(std::floor(share)) || taken[i] == int(std::ceil(share)),
            qPrintable(
                QString("folder %1: %2 tracks for a share of %3").arg(i).arg(taken[i]).arg(share)));
    }
}

// `played` lists the indices flagged before the call, and `draws` the numbers handed out first.
void TstPlayList::choice_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("played");
    QTest::addColumn<QList<float>>("draws");
    QTest::addColumn<int>("expected");

    QTest::newRow("one track") << 1 << QList<int>{} << QList<float>{0.7f} << 0;
    QTest::newRow("r = 0 gives 0") << 5 << QList<int>{} << QList<float>{0.0f} << 0;
    QTest::newRow("r just below 1 gives the last")
        << 5 << QList<int>{} << QList<float>{justBelowOne} << 4;
    QTest::newRow("r just below 1, full list")
        << 20001 << QList<int>{} << QList<float>{justBelowOne} << 20000;
    // Over 4 tracks the draws land on 0, then on 1 (0.3 * 4 = 1.2), both played, and then on 2
    // (0.6 * 4 = 2.4), which is free.
    QTest::newRow("played tracks are drawn again")
        << 4 << QList<int>{0, 1} << QList<float>{0.0f, 0.3f, 0.6f} << 2;
    // With no draws listed, the fallback generator supplies them all until index 2 comes up.
    QTest::newRow("the last unplayed track is found")
        << 4 << QList<int>{0, 1, 3} << QList<float>{} << 2;
}

void TstPlayList::choice()
{
    QFETCH(int, count);
    QFETCH(QList<int>, played);
    QFETCH(QList<float>, draws);
    QFETCH(int, expected);

    PlayList list;
    fill(list, count);
    for (int k : played) {
        list.TrackPlayed[k] = -1;
    }
    // Draws has no default constructor, so the empty braces call the list constructor with no
    // values; the row's draws are put in afterwards.
    Draws d{};
    d.values.assign(draws.begin(), draws.end());
    QCOMPARE(list.Choose(d.rnd), qint16(expected));
    QCOMPARE(list.TrackPlayed[expected], qint16(-1));
}

void TstPlayList::roundPlaysEveryTrackOnceThenStartsAgain()
{
    PlayList list;
    fill(list, 7);
    Rnd rnd;
    rnd.seed(1);
    for (int round = 0; round < 50; ++round) {
        QSet<qint16> seen;
        qint16 last = -1;
        for (int n = 0; n < list.TrackCount; ++n) {
            const qint16 k = list.Choose(rnd);
            QVERIFY(!seen.contains(k));
            seen.insert(k);
            last = k;
        }
        QCOMPARE(seen.size(), 7);
        // The next round clears the flags and does not begin with the track just played.
        Draws d{};
        // Aims the first draw at the track just played: for last = 3, 3/7 + 0.01 = 0.4386, and
        // times 7 that is 3.07. The 0.01 keeps rounding from slipping to the index below. Choose
        // has to turn this draw down and take another from the fallback.
        d.values = {float(last) / 7.0f + 0.01f};
        const qint16 first = list.Choose(d.rnd);
        QVERIFY(first != last);
        QCOMPARE(std::count(list.TrackPlayed.begin(), list.TrackPlayed.begin() + 7, qint16(-1)), 1);
        // Clears the flag of `first`, so the next pass again finds all seven tracks unplayed.
        std::fill(list.TrackPlayed.begin(), list.TrackPlayed.begin() + 7, qint16(0));
    }
}

// The jukebox draws the next track as one starts (Reserve): the tracks come in the very order
// of draws made one at a time, over round boundaries, and the flags, the rounds and the draw
// count read as they would.
void TstPlayList::drawnAheadIsWhatPlaysNext()
{
    PlayList plain, ahead;
    fill(plain, 7);
    fill(ahead, 7);
    Rnd a, b;
    a.seed(3);
    b.seed(3);
    // 35 draws from 7 tracks make five rounds, so the comparison crosses four round boundaries.
    for (int n = 0; n < 7 * 5; ++n) {
        const qint16 k = plain.Choose(a);
        // Nothing is reserved on the first pass; on later passes this hands out the track reserved
        // at the end of the pass before.
        QCOMPARE(ahead.Choose(b), k);
        QCOMPARE(ahead.beganRound(), plain.beganRound());
        QCOMPARE(ahead.draws(), plain.draws());
        QVERIFY(std::equal(plain.TrackPlayed.begin(), plain.TrackPlayed.begin() + 7,
                           ahead.TrackPlayed.begin()));
        const qint16 next = ahead.Reserve(b);
        // A second draw here would push generator b out of step with a, and the next pass would
        // show it.
        QCOMPARE(ahead.Reserve(b), next); // reserved once
        QVERIFY(next >= 0 && next != k);
    }
}

void TstPlayList::emptyListChoosesNothing()
{
    PlayList list;
    Draws d{};
    // Replaces the source that Draws installed. qFail records the failure but does not stop the
    // code, so the lambda still has to return a number.
    d.rnd.setSource([] {
        QTest::qFail("drew from an empty list", __FILE__, __LINE__);
        return 0.0f;
    });
    QCOMPARE(list.Choose(d.rnd), qint16(-1));
}

// The class is declared in a .cpp file, so the code moc generates for Q_OBJECT has to be included
// at the end, once the class is complete.
QTEST_MAIN(TstPlayList)
#include "tst_playlist.moc"
