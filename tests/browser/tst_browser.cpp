// The three lists on real temporary folder trees, linked as the window links them, with
// drives offered by a fake source.
#include "browserlinks.h"
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "folderwatch.h"
#include "namedelegate.h"
#include "paths.h"
#include "temptree.h"
#include "volumes.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The test changes the mounts by replacing `list`. That alone tells nobody: a drive list hears of
// it when the test emits changed() or when it asks volumes() again, so both ways can be tested
// apart.
struct FakeVolumes : VolumeSource
{
    std::vector<Volume> list;
    std::vector<Volume> volumes() const override { return list; }
};

// The lists and a button in one window, the way the main window holds them.
struct Browser
{
    // With `linked` false the lists stand unconnected until link() is called, so that a test can
    // connect its spies or handlers before those of the links. The widgets are children of
    // `window` and go with it; the pointers own nothing.
    explicit Browser(std::shared_ptr<VolumeSource> volumes, bool linked = true)
    {
        auto* layout = new QVBoxLayout(&window);
        drvList = new DriveListBox(std::move(volumes), &window);
        dirList = new DirListBox(&window);
        filList = new FileListBox(&window);
        button = new QPushButton(QStringLiteral("Start"), &window);
        layout->addWidget(drvList);
        layout->addWidget(dirList);
        layout->addWidget(filList);
        layout->addWidget(button);
        if (linked) {
            link();
        }
    }
    void link() { linkBrowser(drvList, dirList, filList); }
    // Tests of focus and of clicks must check the result: without an active window the lists get
    // no focus, and so cannot lose it either.
    bool showActive()
    {
        window.resize(400, 600);
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
    // Turns an index of the folder list into a point in its viewport. Subfolders count from 0, the
    // folder shown is -1 and its parent -2, while rows count from the root: with a chain of 3
    // rows, -1 is row 2 and 0 is row 3.
    QPoint rowCentre(qint16 index) const
    {
        const int row = dirList->chainLength() + index;
        return dirList->visualRect(dirList->model()->index(row, 0)).center();
    }
    // Reads the names as Latin-1, which is enough for the ASCII names it is used with. Tests of
    // other names compare the bytes of List() or the text of the rows.
    QStringList files() const
    {
        QStringList names;
        for (qint16 j = 0; j < filList->ListCount(); ++j) {
            names << QString::fromLatin1(filList->List(j));
        }
        return names;
    }

    QWidget window;
    DriveListBox* drvList;
    DirListBox* dirList;
    FileListBox* filList;
    QPushButton* button;
};

// What a list shows: its rows and their text.
int rowCount(const QListView* list)
{
    return list->model()->rowCount();
}
QString rowText(const QListView* list, int row)
{
    return list->model()->index(row, 0).data().toString();
}

// Labels each drive with its decoded root, so a test finds a drive in the list by
// QFile::decodeName of its path. The order given is kept.
std::shared_ptr<FakeVolumes> drives(std::initializer_list<QByteArray> roots)
{
    auto fake = std::make_shared<FakeVolumes>();
    for (const QByteArray& root : roots) {
        fake->list.push_back({root, QFile::decodeName(root)});
    }
    return fake;
}

// Restores the working folder when the test ends, however it ends.
struct WorkingFolder
{
    // `saved` is initialised before this body runs, so it holds the folder from before the chdir.
    // A failed chdir shows in `ok`, which the test has to check.
    explicit WorkingFolder(const QByteArray& path) { ok = ::chdir(path.constData()) == 0; }
    ~WorkingFolder() { QDir::setCurrent(saved); }
    QString saved = QDir::currentPath();
    bool ok = false;
};

// Folders that do not open while the object lives, whoever runs the test (root reads
// every folder, whatever its permissions).
struct Refused
{
    // The lambda keeps its own copy of the folders, as it is called long after the constructor has
    // returned. It refuses the folders named and what lies under them.
    explicit Refused(const QList<QByteArray>& folders)
    {
        browser::refuseFolders([folders](const QByteArray& f) {
            return std::any_of(folders.begin(), folders.end(),
                               [&](const QByteArray& r) { return browser::liesUnder(f, r); });
        });
    }
    // The hook is one for the whole process, and this clears it whoever set it. Two of these
    // objects alive at once would undo each other.
    ~Refused() { browser::refuseFolders({}); }
};

// What the test creates under a name. The links are told apart by what they lead to, since a list
// that looked at the name or at the link alone would take them all alike.
enum class Kind
{
    File,
    Folder,
    Fifo,
    LinkToFile,
    LinkToFolder,
    Dangling
};

} // namespace
// Lets the enum be a column of a test table. The macro specialises a Qt template and so has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Kind)

class TstBrowser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startShowsTheWorkingFolder();
    void folderListShowsChainThenSubfolders();
    void listsSortWithoutRegardToCase();
    void listsSortAsTheLocaleDoes_data();
    void listsSortAsTheLocaleDoes();
    void deepFoldersKeepRoomForTheirNames_data();
    void deepFoldersKeepRoomForTheirNames();
    void folderWithoutSubfoldersOrTracks();
    void pathSpellingsNameTheSameFolder_data();
    void pathSpellingsNameTheSameFolder();
    void fileListMatchesThePattern_data();
    void fileListMatchesThePattern();
    void folderChangeRunsNestedInsideTheAssignment();
    void readableDriveMovesToItsCurrentFolder();
    void unreadableDriveFallsBackWithOneNestedRun_data();
    void unreadableDriveFallsBackWithOneNestedRun();
    void driveLeadsToTheNearestFolderThatOpens_data();
    void driveLeadsToTheNearestFolderThatOpens();
    void drivesMountedSinceShowWhenTheListOpens();
    void driveListFollowsMountsAsTheyHappen();
    void driveChosenAsItGoesFallsBack();
    void driveIsTheLongestMountPointAbovePath_data();
    void driveIsTheLongestMountPointAbovePath();
    void singleClickThenFocusLossOpensTheHighlight_data();
    void singleClickThenFocusLossOpensTheHighlight();
    void doubleClickOpensAndFocusLossKeepsIt();
    void keysMoveTheHighlightAndEnterOpens();
    void nonUtf8NamesKeepTheirBytes_data();
    void nonUtf8NamesKeepTheirBytes();
    void controlCharactersShowAsSymbols_data();
    void controlCharactersShowAsSymbols();
    void unreadableFolderShowsNoEntries_data();
    void unreadableFolderShowsNoEntries();
    void folderThatGoesMovesTheListsUp_data();
    void folderThatGoesMovesTheListsUp();
    void entriesThatComeAndGoAreListedAgain();
    void onlyWhatTheListsShowIsWatched_data();
    void onlyWhatTheListsShowIsWatched();
    void driveThatGoesMovesTheListsUp_data();
    void driveThatGoesMovesTheListsUp();
};

void TstBrowser::startShowsTheWorkingFolder()
{
    TempTree tree;
    QVERIFY(tree.file("music/a.mid"));
    QVERIFY(tree.mkdir("music/sub"));
    WorkingFolder cwd(tree.path("music"));
    QVERIFY(cwd.ok);

    // Left unlinked so that the spies are in place before link() runs. The zero count at the end
    // then shows that taking up the working folder counts as a start and not as a change.
    Browser b(drives({"/", tree.path()}), false);
    QSignalSpy drvChanges(b.drvList, &DriveListBox::Change);
    QSignalSpy dirChanges(b.dirList, &DirListBox::Change);
    b.link();

    // Both drives lie above the working folder and the longer one wins. root() is the mount point,
    // Drive() the current folder on it.
    QCOMPARE(b.drvList->root(), tree.path());
    QCOMPARE(b.drvList->Drive(), tree.path("music"));
    QCOMPARE(b.dirList->Path(), tree.path("music"));
    QCOMPARE(b.dirList->List(0), tree.path("music/sub"));
    QCOMPARE(b.filList->Path(), tree.path("music"));
    QCOMPARE(b.files(), QStringList{"a.mid"});
    QCOMPARE(drvChanges.count() + dirChanges.count(), 0);
}

void TstBrowser::folderListShowsChainThenSubfolders()
{
    TempTree tree;
    for (const char* sub : {"top/mid/beta", "top/mid/Alpha", "top/mid/gamma", "top/mid/.hidden"}) {
        QVERIFY(tree.mkdir(sub));
    }
    // A link to a folder is listed like a folder, while the dangling link, the hidden folder and
    // the file are left out: four of the seven entries remain.
    QVERIFY(tree.symlink(tree.path("top/mid/Alpha"), "top/mid/link"));
    QVERIFY(tree.symlink(tree.path("nowhere"), "top/mid/dangling"));
    QVERIFY(tree.file("top/mid/file.mid"));
    Browser b(drives({"/"}));

    b.dirList->setPath(tree.path("top/mid"));

    const QByteArray mid = tree.path("top/mid");
    QCOMPARE(b.dirList->ListCount(), 4);
    const QList<QByteArray> subfolders{b.dirList->List(0), b.dirList->List(1), b.dirList->List(2),
                                       b.dirList->List(3)};
    QCOMPARE(subfolders,
             (QList<QByteArray>{mid + "/Alpha", mid + "/beta", mid + "/gamma", mid + "/link"}));
    // An index past either end gives an empty name, not a crash or a neighbour; the same is
    // checked above the root below.
    QCOMPARE(b.dirList->List(4), QByteArray());
    QCOMPARE(b.dirList->ListIndex(), -1);
    QCOMPARE(b.dirList->List(-1), mid);
    QCOMPARE(b.dirList->List(-2), tree.path("top"));
    QCOMPARE(b.dirList->List(-3), tree.path());
    // Up to the root, and nothing above it.
    const auto rootIndex = static_cast<qint16>(-b.dirList->chainLength());
    // The root of a chain of n rows has index -n, just as the folder shown has -1.
    QCOMPARE(b.dirList->List(rootIndex), QByteArray("/"));
    QCOMPARE(b.dirList->List(rootIndex - 1), QByteArray());
    QCOMPARE(rowText(b.dirList, b.dirList->chainLength() - 1), QStringLiteral("mid"));
    QCOMPARE(rowCount(b.dirList), b.dirList->chainLength() + 4);
}

void TstBrowser::listsSortWithoutRegardToCase()
{
    TempTree tree;
    for (const char* name : {"b.mid", "A.mid", "c.MID", "a.mid", "B.kar"}) {
        QVERIFY(tree.file(name));
    }
    for (const char* name : {"beta", "alpha", "Alpha"}) {
        QVERIFY(tree.mkdir(name));
    }
    Browser b(drives({"/"}));

    b.dirList->setPath(tree.path());

    // Names that differ in case alone still need a fixed order: the capital comes first, for the
    // files here and for the folders below.
    QCOMPARE(b.files(), (QStringList{"A.mid", "a.mid", "B.kar", "b.mid", "c.MID"}));
    QCOMPARE(b.dirList->List(0), tree.path("Alpha"));
    QCOMPARE(b.dirList->List(1), tree.path("alpha"));
    QCOMPARE(b.dirList->List(2), tree.path("beta"));
}

void TstBrowser::listsSortAsTheLocaleDoes_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QByteArrayList>("names"); // in the order the lists show them

    const QLocale english(QLocale::English);
    // By bytes "Track 10" would come first for its capital and "track 100" before "track 2". The
    // order wanted ignores case and compares 2, 9, 10 and 100 as numbers.
    QTest::newRow("numbers by their value")
        << english << QByteArrayList{"track 2", "track 9", "Track 10", "track 100"};
    // The literal is cut into pieces because a hex escape takes in every hex digit that follows:
    // "\xaf" directly before "c" would be read as one escape.
    const char* const accented = "\xc3\x9cn\xc3\xaf"
                                 "c\xc3\xb8"
                                 "d\xc3\xa9 F\xc3\xb6lder";
    QTest::newRow("accented letters beside theirs")
        << english << QByteArrayList{"Eagle", "\xc3\xa9t\xc3\xa9", "Ezra", accented, "With spaces"};
    QTest::newRow("Swedish letters after z")
        << QLocale(QLocale::Swedish) << QByteArrayList{"Oval", "Zebra", "\xc3\x96ga"};
    // The lone byte e9 is not UTF-8 and is read as an accented e. The name therefore sorts as it
    // is shown, before "cafes", and not by the value of its byte.
    QTest::newRow("a name not UTF-8 where it reads")
        << english << QByteArrayList{"bar", "caf\xe9", "cafes", "cafez"};
    // A sort by bytes, as the C locale has it, would begin with "A2" and put "a10" before it
    // reaches "b" without regard to numbers; the lists must treat this locale as English.
    QTest::newRow("the user's locale: the C locale sorts as English")
        << QLocale::c() << QByteArrayList{"a1", "A2", "a10", "b"};
}

// Folders and files alike, in a tree whose names are made in another order.
void TstBrowser::listsSortAsTheLocaleDoes()
{
    QFETCH(QLocale, locale);
    QFETCH(QByteArrayList, names);
    browser::sortAs(locale);
    // The order is set for the whole process. The guard puts it back even when a failed check
    // leaves the test early, else the tests after this one would sort by this row's locale.
    const auto restore = qScopeGuard([] { browser::sortAs(QLocale().collation()); });
    TempTree tree;
    // Created in reverse, so that a list showing the entries as they were made cannot pass by
    // luck.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        QVERIFY(tree.mkdir(*name));
        QVERIFY(tree.file(*name + ".mid"));
    }
    Browser b(drives({"/"}));

    b.dirList->setPath(tree.path());

    QStringList files;
    for (const QByteArray& name : names) {
        // The position in `names` is the index expected in the list, which needs the names of a
        // row to be distinct.
        QCOMPARE(b.dirList->List(qint16(names.indexOf(name))), tree.path(name));
        // The files carry ".mid" after the same names and must still come in the same order as the
        // folders, so the ending must not disturb the comparison.
        files << browser::displayName(name + ".mid");
    }
    QStringList shown;
    for (int row = 0; row < rowCount(b.filList); ++row) {
        shown << rowText(b.filList, row);
    }
    QCOMPARE(shown, files);
}

void TstBrowser::deepFoldersKeepRoomForTheirNames_data()
{
    QTest::addColumn<int>("depth"); // folders below the root
    QTest::newRow("an album in the home folder") << 5;
    QTest::newRow("eight levels") << 7;
    QTest::newRow("fifteen levels") << 15;
    QTest::newRow("forty levels") << 40;
}

// Every level one step further in, down to the eighth; below that the top of the chain lies
// flat, so that in a list as narrow as the window's (145 pixels) the folder shown and its
// subfolders keep at least half of it for their icons and names.
void TstBrowser::deepFoldersKeepRoomForTheirNames()
{
    QFETCH(int, depth);
    Browser b(drives({"/"}));
    QByteArray path;
    for (int level = 1; level <= depth; ++level) {
        path += "/level" + QByteArray::number(level);
    }
    b.dirList->setPath(path);
    QCOMPARE(b.dirList->Path(), path); // shown, even where no such folder exists
    const auto* names = static_cast<const NameDelegate*>(b.dirList->itemDelegate());
    // Half the height of the list's own font, so the test holds for whatever font the machine has.
    const int step = b.dirList->fontMetrics().height() / 2;
    const int chain = b.dirList->chainLength();
    // The root has a row of its own: depth 7 gives a chain of 8, the longest for which the exact
    // steps are checked below.
    QCOMPARE(chain, depth + 1);

    for (int row = 0; row < chain; ++row) {
        const int indent = names->indent(b.dirList->model()->index(row, 0));
        if (chain <= 8) {
            QCOMPARE(indent, row * step); // as designed
        }
        // 145 / 2 is 72. With a font 18 pixels high the step is 9, and the eighth level stands at
        // 7 * 9 = 63; forty levels at full steps would be far past the limit.
        QVERIFY2(indent <= 145 / 2, qPrintable(QString::number(indent)));
    }
}

void TstBrowser::folderWithoutSubfoldersOrTracks()
{
    TempTree tree;
    QVERIFY(tree.file("leaf/notes.txt"));
    QVERIFY(tree.file("leaf/song.mp3"));
    Browser b(drives({"/"}));

    b.dirList->setPath(tree.path("leaf"));

    QCOMPARE(b.dirList->ListCount(), 0);
    // A folder without subfolders adds no row of its own, not even an empty one; the list ends
    // with the folder shown.
    QCOMPARE(rowCount(b.dirList), b.dirList->chainLength());
    QCOMPARE(b.filList->Path(), tree.path("leaf"));
    QCOMPARE(b.filList->ListCount(), 0);
}

void TstBrowser::pathSpellingsNameTheSameFolder_data()
{
    QTest::addColumn<QByteArray>("spelling");
    QTest::newRow("plain") << QByteArray("A");
    QTest::newRow("trailing slash") << QByteArray("A/");
    QTest::newRow("doubled slashes") << QByteArray("A//");
    QTest::newRow("dot") << QByteArray("./A/.");
    // B has to exist for this spelling, which is why the tree holds a file in A/B.
    QTest::newRow("up and down") << QByteArray("A/B/../");
}

void TstBrowser::pathSpellingsNameTheSameFolder()
{
    QFETCH(QByteArray, spelling);
    TempTree tree;
    QVERIFY(tree.file("A/B/one.mid"));
    QVERIFY(tree.file("A/two.mid"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path());
    // The spy starts with the list on the folder above, so the first assignment below is a real
    // change and the one that is counted.
    QSignalSpy changes(b.dirList, &DirListBox::Change);

    b.dirList->setPath(tree.path(spelling));
    QCOMPARE(b.dirList->Path(), tree.path("A"));
    QCOMPARE(b.filList->Path(), tree.path("A"));
    QCOMPARE(b.files(), QStringList{"two.mid"});

    // The same folder, spelt either way, is the value the list already has: nothing runs.
    b.dirList->setPath(tree.path("A") + "/");
    b.dirList->setPath(tree.path(spelling));
    // One change for three assignments. Each Change makes the file list read its folder, so
    // comparing the spellings before cleaning them would run that work again for the same folder.
    QCOMPARE(changes.count(), 1);
}

void TstBrowser::fileListMatchesThePattern_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("listed");
    QTest::newRow("mid") << QByteArray("song.mid") << Kind::File << true;
    QTest::newRow("kar") << QByteArray("song.kar") << Kind::File << true;
    QTest::newRow("MID in capitals") << QByteArray("SONG.MID") << Kind::File << true;
    QTest::newRow("Kar mixed case") << QByteArray("Song.Kar") << Kind::File << true;
    QTest::newRow("spaces") << QByteArray("my song .mid") << Kind::File << true;
    QTest::newRow("midi") << QByteArray("song.midi") << Kind::File << false;
    QTest::newRow("mid then more") << QByteArray("song.mid.txt") << Kind::File << false;
    QTest::newRow("mid without dot") << QByteArray("songmid") << Kind::File << false;
    QTest::newRow("rmi") << QByteArray("song.rmi") << Kind::File << false;
    QTest::newRow("hidden") << QByteArray(".song.mid") << Kind::File << false;
    // The link's own name decides, not its target's: it leads to "real.bin", which would not match
    // the pattern.
    QTest::newRow("link to a file") << QByteArray("link.mid") << Kind::LinkToFile << true;
    QTest::newRow("folder") << QByteArray("folder.mid") << Kind::Folder << false;
    // The name fits, but a fifo is no regular file, and opening one for reading can wait for a
    // writer without end.
    QTest::newRow("fifo") << QByteArray("pipe.mid") << Kind::Fifo << false;
    QTest::newRow("link to a folder") << QByteArray("dir.kar") << Kind::LinkToFolder << false;
    // The missing target is called "none.mid", so the entry is left out because nothing is there
    // and not because of a name.
    QTest::newRow("dangling link") << QByteArray("gone.mid") << Kind::Dangling << false;
}

void TstBrowser::fileListMatchesThePattern()
{
    QFETCH(QByteArray, name);
    QFETCH(Kind, kind);
    QFETCH(bool, listed);
    TempTree tree;
    // The target lies outside the folder listed, so that the entry under test is alone in it.
    QVERIFY(tree.file("target/real.bin"));
    const QByteArray rel = "folder/" + name;
    switch (kind) {
    case Kind::File:
        QVERIFY(tree.file(rel));
        break;
    case Kind::Folder:
        QVERIFY(tree.mkdir(rel));
        break;
    case Kind::Fifo:
        QVERIFY(tree.fifo(rel));
        break;
    case Kind::LinkToFile:
        QVERIFY(tree.symlink(tree.path("target/real.bin"), rel));
        break;
    case Kind::LinkToFolder:
        QVERIFY(tree.symlink(tree.path("target"), rel));
        break;
    case Kind::Dangling:
        QVERIFY(tree.symlink(tree.path("target/none.mid"), rel));
        break;
    }
    // Used on its own, with no folder list and no links: setPath by itself fills it.
    FileListBox filList;

    filList.setPath(tree.path("folder"));

    QCOMPARE(filList.ListCount() == 1 && filList.List(0) == name, listed);
}

void TstBrowser::folderChangeRunsNestedInsideTheAssignment()
{
    TempTree tree;
    QVERIFY(tree.file("A/one.mid"));
    QVERIFY(tree.file("A/two.kar"));
    QVERIFY(tree.file("B/three.mid"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path());

    // What a handler connected after the links sees while the assignment is still running.
    struct Seen
    {
        bool inside;
        QByteArray dirPath, filPath;
        qint16 files;
    };
    // One record per run of Change, written while setPath has not yet returned.
    std::vector<Seen> seen;
    bool inside = false;
    // Qt calls slots in the order they were connected. This one comes after those of linkBrowser,
    // so the file list has already moved when it looks; connected first, it would see the old
    // folder.
    QObject::connect(b.dirList, &DirListBox::Change, b.dirList, [&] {
        seen.push_back({inside, b.dirList->Path(), b.filList->Path(), b.filList->ListCount()});
    });

    // As the scan does: move, then read the file list at once.
    QStringList read;
    for (const char* sub : {"A", "B"}) {
        inside = true;
        b.dirList->setPath(tree.path(sub));
        inside = false;
        // Read without returning to the event loop. The count is right only if the file list was
        // filled inside setPath, so a queued connection between the lists would break this.
        read << QString::number(b.filList->ListCount());
    }

    QCOMPARE(read, (QStringList{"2", "1"}));
    QCOMPARE(seen.size(), size_t(2));
    QVERIFY(seen[0].inside && seen[1].inside);
    QCOMPARE(seen[0].dirPath, tree.path("A"));
    QCOMPARE(seen[0].filPath, tree.path("A"));
    QCOMPARE(seen[0].files, 2);
    QCOMPARE(seen[1].filPath, tree.path("B"));
}

void TstBrowser::readableDriveMovesToItsCurrentFolder()
{
    TempTree tree;
    QVERIFY(tree.file("usb/top.mid"));
    QVERIFY(tree.file("usb/sub/deeper/inner.mid"));
    Browser b(drives({"/", tree.path("usb")}));
    // The folder the list starts on, which is what the first drive must lead back to later.
    const QByteArray start = b.dirList->Path();
    QSignalSpy changes(b.drvList, &DriveListBox::Change);

    // The user picks the second drive with the keyboard: its root at first.
    QTest::keyClick(b.drvList, Qt::Key_Down);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(b.dirList->Path(), tree.path("usb"));
    QCOMPARE(b.filList->Path(), tree.path("usb"));
    QCOMPARE(b.files(), QStringList{"top.mid"});

    // Each drive keeps the last folder shown on it.
    b.dirList->setPath(tree.path("usb/sub/deeper"));
    QTest::keyClick(b.drvList, Qt::Key_Up);
    QCOMPARE(b.dirList->Path(), start);
    // setDrive with the bare mount point asks for the drive, not for its root: the list goes to
    // the folder last shown there.
    b.drvList->setDrive(tree.path("usb"));
    QCOMPARE(b.dirList->Path(), tree.path("usb/sub/deeper"));
    QCOMPARE(b.files(), QStringList{"inner.mid"});

    // A current folder removed since: the nearest folder left on that drive.
    b.drvList->setDrive("/");
    // Removed while another drive is shown, so no watch moves the lists. The missing folder is
    // found when the drive is chosen again.
    QVERIFY(tree.remove("usb/sub/deeper"));
    b.drvList->setDrive(tree.path("usb"));
    QCOMPARE(b.dirList->Path(), tree.path("usb/sub"));
    // Two keys and three calls of setDrive make five changes. Moving the folder list in between
    // does not run the drive list's Change.
    QCOMPARE(changes.count(), 5);
}

void TstBrowser::unreadableDriveFallsBackWithOneNestedRun_data()
{
    // Where the lists stand when the user picks the drive that cannot be read, and which drive
    // the fallback selects: the drive of the folder shown, not the one selected before.
    QTest::addColumn<QByteArray>("selected");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<bool>("shownDriveGone");
    QTest::addColumn<QByteArray>("fallback");
    QTest::newRow("folder shown on the drive selected")
        << QByteArray("usb") << QByteArray("usb/sub") << false << QByteArray("usb");
    QTest::newRow("folder shown on another drive")
        << QByteArray("usb") << QByteArray("home/music") << false << QByteArray("home");
    // The folder shown has gone as well, yet the lists stay on it: the fallback goes back to the
    // drive's name without trying to read it, so there is no second failure and no endless
    // nesting.
    QTest::newRow("drive of the folder shown unreadable too")
        << QByteArray("usb") << QByteArray("usb/sub") << true << QByteArray("usb");
}

void TstBrowser::unreadableDriveFallsBackWithOneNestedRun()
{
    QFETCH(QByteArray, selected);
    QFETCH(QByteArray, shown);
    QFETCH(bool, shownDriveGone);
    QFETCH(QByteArray, fallback);
    TempTree tree;
    QVERIFY(tree.file("usb/sub/a.mid"));
    QVERIFY(tree.file("home/music/b.mid"));
    // "gone" names no folder at all, like a drive without its medium.
    Browser b(drives({"/", tree.path("home"), tree.path("usb"), tree.path("gone")}), false);
    // Runs of the drive list's Change: where each begins (before the handler) and ends.
    QStringList runs;
    // Writes down the last part of the root at the moment of the call, so a root changed by a
    // nested run shows in the line the outer run writes at its end.
    const auto note = [&](const char* what) {
        runs << QString::fromLatin1(what) +
                    QFileInfo(QFile::decodeName(b.drvList->root())).fileName();
    };
    // Connected before link() and so called before the links' handler; its partner below is
    // connected after and called last. The two lines frame what the handler does.
    QObject::connect(b.drvList, &DriveListBox::Change, b.drvList, [&] { note("begin "); });
    b.link();
    QObject::connect(b.drvList, &DriveListBox::Change, b.drvList, [&] { note("end "); });
    b.drvList->setDrive(tree.path(selected));
    b.dirList->setPath(tree.path(shown)); // the program moves the folder list, not the drive
    if (shownDriveGone) {
        QVERIFY(tree.remove("usb"));
    }
    // Setting the scene has already run Change; those runs are not part of what is tested.
    runs.clear();
    const QWidgetList windows = QApplication::topLevelWidgets();

    QTest::keyClick(b.drvList, Qt::Key_End); // the user picks the last drive, "gone"

    const QString back = QString::fromLatin1(fallback);
    // The failed drive begins a run, and inside it the fallback begins and ends its own. The outer
    // run ends last and by then sees the fallback's root too, hence the same line twice.
    QCOMPARE(runs, (QStringList{"begin gone", "begin " + back, "end " + back, "end " + back}));
    QCOMPARE(b.drvList->root(), tree.path(fallback));
    // The row selected is checked beside the root, as the two could come apart when the fallback
    // is set from inside the handler.
    QCOMPARE(b.drvList->currentIndex(),
             b.drvList->findText(QFile::decodeName(tree.path(fallback))));
    QCOMPARE(b.dirList->Path(), tree.path(shown));
    QCOMPARE(b.filList->Path(), tree.path(shown));
    QCOMPARE(QApplication::topLevelWidgets(), windows); // no message
}

void TstBrowser::driveLeadsToTheNearestFolderThatOpens_data()
{
    // A folder that does not open was shown on the drive, and so became its current folder:
    // opened with a double click, or the last one a scan visited. Choosing the drive again
    // leads to the nearest folder above it that opens; when not even the root opens, the
    // drive list goes back to the drive of the folder shown.
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<QList<QByteArray>>("refused");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("drive");
    QTest::newRow("double click on a locked folder")
        << true << QList<QByteArray>{"usb/music/locked"} << QByteArray("usb/music")
        << QByteArray("usb");
    QTest::newRow("scan ending on a locked folder")
        << false << QList<QByteArray>{"usb/music/locked"} << QByteArray("usb/music")
        << QByteArray("usb");
    // The folder shown and its parent both refuse, so the search has to go on past the first
    // folder above, up to the drive's root.
    QTest::newRow("locked below a locked folder")
        << false << QList<QByteArray>{"usb/music"} << QByteArray("usb") << QByteArray("usb");
    QTest::newRow("root locked too")
        << false << QList<QByteArray>{"usb"} << QByteArray("home") << QByteArray("home");
}

void TstBrowser::driveLeadsToTheNearestFolderThatOpens()
{
    QFETCH(bool, doubleClick);
    QFETCH(QList<QByteArray>, refused);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, drive);
    TempTree tree;
    QVERIFY(tree.file("usb/music/song.mid"));
    QVERIFY(tree.mkdir("usb/music/locked/inner"));
    QVERIFY(tree.mkdir("home"));
    Browser b(drives({tree.path("home"), tree.path("usb")}));
    QVERIFY(b.showActive());
    // Neither drive holds the folder the program started in. Choosing both in turn gives each a
    // current folder and leaves the lists on the second one.
    b.drvList->setDrive(tree.path("home"));
    b.drvList->setDrive(tree.path("usb"));
    b.dirList->setPath(tree.path("usb/music"));
    QList<QByteArray> full;
    for (const QByteArray& r : refused) {
        full << tree.path(r);
    }
    // Refused from here on only, after the listing above it has been read: "locked" is then
    // already a row of the list and can be double-clicked.
    Refused locked(full);

    if (doubleClick) {
        // Row 0 below the chain is "locked", the one subfolder of "music".
        QTest::mouseDClick(b.dirList->viewport(), Qt::LeftButton, {}, b.rowCentre(0));
    } else {
        b.dirList->setPath(tree.path("usb/music/locked"));
    }
    QCOMPARE(b.dirList->Path(), tree.path("usb/music/locked")); // shown, with nothing in it
    QCOMPARE(b.dirList->ListCount(), 0);
    // Leaves the drive while its current folder is the locked one, so the way back has to deal
    // with it.
    QTest::keyClick(b.drvList, Qt::Key_Home); // another drive
    QCOMPARE(b.drvList->root(), tree.path("home"));

    QTest::keyClick(b.drvList, Qt::Key_End); // and back to the stick

    // When the drive's root refuses too, this is the other drive again, as the key's choice was
    // taken back.
    QCOMPARE(b.drvList->root(), tree.path(drive));
    QCOMPARE(b.dirList->Path(), tree.path(shown));
    QCOMPARE(b.filList->Path(), tree.path(shown));
}

void TstBrowser::drivesMountedSinceShowWhenTheListOpens()
{
    TempTree tree;
    QVERIFY(tree.mkdir("usb/sub"));
    QVERIFY(tree.mkdir("card"));
    const auto fake = drives({"/", tree.path("usb")});
    Browser b(fake);
    const QByteArray start = b.dirList->Path();
    b.drvList->setDrive(tree.path("usb"));
    b.dirList->setPath(tree.path("usb/sub"));
    QSignalSpy changes(b.drvList, &DriveListBox::Change);

    // The stick is pulled out and a card goes in; the selected drive stays until another is chosen.
    fake->list = drives({"/", tree.path("card")})->list;
    // Nothing was emitted for the new mounts, so opening the list is what makes it ask the source
    // again.
    b.drvList->showPopup();
    b.drvList->hidePopup();

    QStringList labels;
    for (int i = 0; i < b.drvList->count(); ++i) {
        labels << b.drvList->itemText(i);
    }
    // The stick is no longer mounted but still selected, and so keeps its row; without it the box
    // would have to show a drive nobody chose.
    QCOMPARE(labels, (QStringList{"/", QFile::decodeName(tree.path("card")),
                                  QFile::decodeName(tree.path("usb"))}));
    QCOMPARE(b.drvList->root(), tree.path("usb"));
    // The card's row pushes the stick from row 1 to row 2, and the selection has to move along
    // with it.
    QCOMPARE(b.drvList->currentIndex(), 2);
    // Filling the box again changes its rows and index but must not pass for a choice, or the
    // folder list would jump.
    QCOMPARE(changes.count(), 0);
    b.drvList->setDrive("/");
    QCOMPARE(b.dirList->Path(), start); // drives known before keep their current folders
}

namespace {

QStringList labelsOf(const DriveListBox* drvList)
{
    QStringList labels;
    for (int i = 0; i < drvList->count(); ++i) {
        labels << drvList->itemText(i);
    }
    return labels;
}

} // namespace

void TstBrowser::driveListFollowsMountsAsTheyHappen()
{
    TempTree tree;
    QVERIFY(tree.mkdir("usb/sub"));
    QVERIFY(tree.mkdir("card"));
    const QString usb = QFile::decodeName(tree.path("usb"));
    const QString card = QFile::decodeName(tree.path("card"));
    const auto fake = drives({"/", tree.path("usb")});
    Browser b(fake);
    b.drvList->setDrive(tree.path("usb"));
    b.dirList->setPath(tree.path("usb/sub"));
    QSignalSpy changes(b.drvList, &DriveListBox::Change);
    // The list is replaced before the signal, because a drive list may read volumes() while the
    // signal is being sent.
    const auto mounted = [&](std::initializer_list<QByteArray> roots) {
        fake->list = drives(roots)->list;
        Q_EMIT fake->changed();
    };

    // A mount that is no drive (a system's own file system): the list is not filled again.
    QSignalSpy refilled(b.drvList->model(), &QAbstractItemModel::rowsInserted);
    mounted({"/", tree.path("usb")});
    // Comparing the labels alone would not show a list emptied and filled with the same drives;
    // the row signal does.
    QCOMPARE(refilled.count(), 0);
    QCOMPARE(labelsOf(b.drvList), (QStringList{"/", usb}));
    QCOMPARE(b.drvList->currentIndex(), 1);

    // A card goes in: listed at once, and the stick shown stays selected.
    mounted({"/", tree.path("card"), tree.path("usb")});
    QCOMPARE(labelsOf(b.drvList), (QStringList{"/", card, usb}));
    QCOMPARE(b.drvList->currentIndex(), 2);
    QCOMPARE(b.drvList->root(), tree.path("usb"));

    // The card comes out again: gone from the list.
    mounted({"/", tree.path("usb")});
    QCOMPARE(labelsOf(b.drvList), (QStringList{"/", usb}));

    // While the list is open it stays as the user sees it, and follows once closed.
    b.drvList->showPopup();
    mounted({"/", tree.path("card"), tree.path("usb")});
    QCOMPARE(labelsOf(b.drvList), (QStringList{"/", usb}));
    // Closing may bring the list up to date a little later, through the event loop, so the next
    // line waits for it and does not compare at once.
    b.drvList->hidePopup();
    QTRY_COMPARE(labelsOf(b.drvList), (QStringList{"/", card, usb}));

    // The stick shown is pulled out: it stays selected until another drive is chosen.
    mounted({"/", tree.path("card")});
    // The mounts no longer name the stick, yet it keeps its row while it is selected.
    QCOMPARE(labelsOf(b.drvList), (QStringList{"/", card, usb}));
    QCOMPARE(b.drvList->root(), tree.path("usb"));
    QCOMPARE(changes.count(), 0);
    QCOMPARE(b.dirList->Path(), tree.path("usb/sub"));
    QTest::keyClick(b.drvList, Qt::Key_Home);
    QCOMPARE(b.drvList->root(), QByteArray("/"));
    // The same mounts as before, but now the stick is not selected, so its row goes with this
    // signal.
    mounted({"/", tree.path("card")});
    QCOMPARE(labelsOf(b.drvList), (QStringList{"/", card}));
}

// The card is pulled out just as the user chooses it, before the list has heard of it: the
// drive list goes back, silently, to the drive of the folder shown.
void TstBrowser::driveChosenAsItGoesFallsBack()
{
    TempTree tree;
    QVERIFY(tree.mkdir("usb/sub"));
    QVERIFY(tree.mkdir("card/music"));
    const auto fake = drives({"/", tree.path("card"), tree.path("usb")});
    Browser b(fake);
    b.drvList->setDrive(tree.path("usb"));
    b.dirList->setPath(tree.path("usb/sub"));
    fake->list = drives({"/", tree.path("usb")})->list; // its mount point stays, empty

    // One row up from the stick. The folder of the card can still be opened, so a look at the
    // folder alone would accept it; that it is no longer mounted comes from asking the source
    // again.
    QTest::keyClick(b.drvList, Qt::Key_Up); // the card

    QCOMPARE(b.drvList->root(), tree.path("usb"));
    QCOMPARE(b.dirList->Path(), tree.path("usb/sub"));
    QCOMPARE(b.filList->Path(), tree.path("usb/sub"));
}

void TstBrowser::driveIsTheLongestMountPointAbovePath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("drive");
    QTest::newRow("inside a mount") << QByteArray("usb/music") << QByteArray("usb");
    QTest::newRow("the mount point") << QByteArray("usb/") << QByteArray("usb");
    QTest::newRow("mount inside a mount") << QByteArray("usb/inner/x") << QByteArray("usb/inner");
    // Comparing the bytes alone would find "usb/inner" at the start of "usb/innerx". A mount point
    // counts only where the path ends or goes on with a slash.
    QTest::newRow("name sharing a prefix") << QByteArray("usb/innerx") << QByteArray("usb");
    QTest::newRow("mount point sharing a prefix") << QByteArray("usbx/y") << QByteArray("usbx");
    // "us" is the start of "usb" but lies outside it. The empty drive stands for the root, which
    // has no path inside the tree.
    QTest::newRow("on no mount but the root") << QByteArray("us") << QByteArray();
}

void TstBrowser::driveIsTheLongestMountPointAbovePath()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, drive);
    TempTree tree;
    // The root last and the inner mount first: the order of the source does not decide.
    DriveListBox drvList(
        drives({tree.path("usb/inner"), tree.path("usb"), tree.path("usbx"), "/"}));

    // None of these folders exists in the tree: the drive is worked out from the path and the
    // mount points alone.
    drvList.setDrive(tree.path(path));

    QCOMPARE(drvList.root(), drive.isEmpty() ? QByteArray("/") : tree.path(drive));
}

void TstBrowser::singleClickThenFocusLossOpensTheHighlight_data()
{
    QTest::addColumn<qint16>("index");
    QTest::addColumn<QByteArray>("opened");
    QTest::newRow("subfolder") << qint16(1) << QByteArray("top/mid/b");
    QTest::newRow("parent") << qint16(-2) << QByteArray("top");
    // Opens the temporary tree's own folder, for which the empty path stands.
    QTest::newRow("parent's parent") << qint16(-3) << QByteArray();
    QTest::newRow("folder shown") << qint16(-1) << QByteArray("top/mid");
}

void TstBrowser::singleClickThenFocusLossOpensTheHighlight()
{
    QFETCH(qint16, index);
    QFETCH(QByteArray, opened);
    TempTree tree;
    QVERIFY(tree.mkdir("top/mid/a"));
    QVERIFY(tree.file("top/mid/b/song.mid"));
    Browser b(drives({"/"}));
    QVERIFY(b.showActive());
    b.dirList->setPath(tree.path("top/mid"));
    // The list must hold the focus before the clicks; opening the highlight depends on losing it.
    b.dirList->setFocus();
    QSignalSpy changes(b.dirList, &DirListBox::Change);

    QTest::mouseClick(b.dirList->viewport(), Qt::LeftButton, {}, b.rowCentre(index));
    QCOMPARE(b.dirList->ListIndex(), index);
    // A click moves the highlight and nothing else. The folder is opened later, when the focus
    // goes.
    QCOMPARE(b.dirList->Path(), tree.path("top/mid"));

    // The click on a button takes the focus before the button acts.
    QTest::mouseClick(b.button, Qt::LeftButton);
    QCOMPARE(b.dirList->Path(), tree.path(opened));
    QCOMPARE(b.filList->Path(), tree.path(opened));
    // With -1 the highlight is on the folder already shown, and opening that again is no change.
    QCOMPARE(changes.count(), index == -1 ? 0 : 1);
}

void TstBrowser::doubleClickOpensAndFocusLossKeepsIt()
{
    TempTree tree;
    // "inner" is there to catch a highlight left on row 0 after the double click: the focus loss
    // would then open it and leave "top/a".
    QVERIFY(tree.mkdir("top/a/inner"));
    QVERIFY(tree.file("top/a/song.mid"));
    Browser b(drives({"/"}));
    QVERIFY(b.showActive());
    b.dirList->setPath(tree.path("top"));
    b.dirList->setFocus();

    QTest::mouseDClick(b.dirList->viewport(), Qt::LeftButton, {}, b.rowCentre(0));
    QCOMPARE(b.dirList->Path(), tree.path("top/a"));
    // After opening, the highlight moves to the folder now shown. The focus loss that follows
    // opens just that one, and nothing changes.
    QCOMPARE(b.dirList->ListIndex(), -1);
    QCOMPARE(b.files(), QStringList{"song.mid"});

    QTest::mouseClick(b.button, Qt::LeftButton);
    QCOMPARE(b.dirList->Path(), tree.path("top/a"));
}

void TstBrowser::keysMoveTheHighlightAndEnterOpens()
{
    TempTree tree;
    QVERIFY(tree.mkdir("top/a"));
    QVERIFY(tree.mkdir("top/b"));
    Browser b(drives({"/"}));
    QVERIFY(b.showActive());
    b.dirList->setPath(tree.path("top"));
    b.filList->setFocus();
    QTest::keyClick(b.filList, Qt::Key_Backtab); // back into the folder list
    QCOMPARE(QApplication::focusWidget(), b.dirList);

    QTest::keyClick(b.dirList, Qt::Key_Down);
    QTest::keyClick(b.dirList, Qt::Key_Down);
    // The highlight starts on the folder shown, -1, so two steps down lead over "a" at 0 to "b" at
    // 1.
    QCOMPARE(b.dirList->ListIndex(), 1);
    QCOMPARE(b.dirList->Path(), tree.path("top"));
    QTest::keyClick(b.dirList, Qt::Key_Return);
    QCOMPARE(b.dirList->Path(), tree.path("top/b"));

    // Opening "b" set the highlight to -1 again; one step up is -2, the parent.
    QTest::keyClick(b.dirList, Qt::Key_Up);
    // The keypad's Enter is another key for Qt than Return, and comes with a modifier; a handler
    // that looked for Return or for no modifiers would miss it.
    QTest::keyClick(b.dirList, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(b.dirList->Path(), tree.path("top"));
}

void TstBrowser::nonUtf8NamesKeepTheirBytes_data()
{
    QTest::addColumn<QByteArray>("encodings"); // G_FILENAME_ENCODING; empty: not set
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QString>("folderShown");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("nameShown");

    QTest::newRow("Latin-1, read as Windows-1252")
        << QByteArray() << QByteArray("caf\xe9") << QString::fromUtf16(u"caf\u00e9")
        << QByteArray("latin1-\xe9t\xe9.mid") << QString::fromUtf16(u"latin1-\u00e9t\u00e9.mid");
    // Byte 81 has no character in Windows-1252, so it becomes the replacement character while the
    // rest of the name stays readable.
    QTest::newRow("Windows-1252 quotes, a byte no encoding has")
        << QByteArray() << QByteArray("\x93quoted\x94") << QString::fromUtf16(u"\u201cquoted\u201d")
        << QByteArray("\x81 song.mid") << QString::fromUtf16(u"\ufffd song.mid");
    QTest::newRow("the encoding named")
        << QByteArray("KOI8-R") << QByteArray("\xf0\xc5\xd3\xce\xc9")
        << QString::fromUtf16(u"\u041f\u0435\u0441\u043d\u0438") << QByteArray("\xa3.mid")
        << QString::fromUtf16(u"\u0451.mid");
    // The names in the variable are tried in turn. "\xa4uro" is not valid UTF-8, the unknown
    // encoding is passed over, and ISO-8859-15 reads the byte as the euro sign. The file's name is
    // valid UTF-8 and is read as that.
    QTest::newRow("the first named that decodes it")
        << QByteArray("UTF-8, no-such-encoding,ISO-8859-15") << QByteArray("\xa4uro")
        << QString::fromUtf16(u"\u20acuro") << QByteArray("UTF-8 \xc3\xa9t\xc3\xa9.mid")
        << QString::fromUtf16(u"UTF-8 \u00e9t\u00e9.mid");
    QTest::newRow("the locale's, which is UTF-8")
        << QByteArray("@locale") << QByteArray("caf\xe9") << QString::fromUtf16(u"caf\u00e9")
        << QByteArray("\x80.kar") << QString::fromUtf16(u"\u20ac.kar");
}

// Names in other encodings than UTF-8 show readably, while their bytes open the folder and the
// file.
void TstBrowser::nonUtf8NamesKeepTheirBytes()
{
    QFETCH(QByteArray, encodings);
    QFETCH(QByteArray, folder);
    QFETCH(QString, folderShown);
    QFETCH(QByteArray, name);
    QFETCH(QString, nameShown);
    // Null means not set, which differs from set but empty; the guard below needs the difference
    // to restore the right state.
    const QByteArray saved = qgetenv("G_FILENAME_ENCODING");
    const auto restore = qScopeGuard([&] {
        if (saved.isNull()) {
            qunsetenv("G_FILENAME_ENCODING");
        } else {
            qputenv("G_FILENAME_ENCODING", saved);
        }
    });
    if (encodings.isEmpty()) {
        // The rows run in one process with different values, so they can pass only if the variable
        // is not read just once at the first name.
        qunsetenv("G_FILENAME_ENCODING");
    } else {
        qputenv("G_FILENAME_ENCODING", encodings);
    }
    TempTree tree;
    QVERIFY(tree.file(folder + "/" + name, "MThd"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path());

    QCOMPARE(b.dirList->ListCount(), 1);
    QCOMPARE(b.dirList->List(0), tree.path(folder));
    QCOMPARE(rowText(b.dirList, b.dirList->chainLength()), folderShown);

    // Takes the bytes from the list as the program does. Had the list kept the shown text and
    // encoded it again, this folder would not be found.
    b.dirList->setPath(b.dirList->List(0));
    QCOMPARE(b.dirList->Path(), tree.path(folder));
    QCOMPARE(rowText(b.dirList, b.dirList->chainLength() - 1), folderShown);
    QCOMPARE(b.filList->ListCount(), 1);
    QCOMPARE(b.filList->List(0), name);
    QCOMPARE(rowText(b.filList, 0), nameShown);
    // The path built the way the play list builds it opens the file.
    const QByteArray full = b.dirList->Path() + "/" + b.filList->List(0);
    // Opening goes by bytes: the shown name of a Latin-1 file, written back as UTF-8, would name a
    // file that does not exist.
    QCOMPARE(::access(full.constData(), R_OK), 0);
}

void TstBrowser::controlCharactersShowAsSymbols_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("newline") << QByteArray("two\nlines") << QString::fromUtf16(u"two\u2424lines");
    // Each character is replaced by its own symbol, so the pair gives two and is not joined into
    // one line end.
    QTest::newRow("carriage return and newline")
        << QByteArray("dos\r\n") << QString::fromUtf16(u"dos\u240d\u2424");
    QTest::newRow("tab") << QByteArray("a\tb") << QString::fromUtf16(u"a\u2409b");
    QTest::newRow("escape and delete")
        << QByteArray("\x1b[1m\x7f") << QString::fromUtf16(u"\u241b[1m\u2421");
    // U+0085 has no symbol of its own here and shows as the replacement character. The literal is
    // cut before "b" because that is a hex digit too.
    QTest::newRow("next line, a C1 control") << QByteArray("a\xc2\x85"
                                                           "b")
                                             << QString::fromUtf16(u"a\uFFFDb");
    // U+2028 breaks a line in Qt's text as a newline does, and so gets the newline's symbol.
    QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8"
                                                  "b")
                                    << QString::fromUtf16(u"a\u2424b");
    QTest::newRow("emoji as written")
        << QByteArray("\xf0\x9f\x8e\xb5 song") << QString::fromUtf16(u"\U0001F3B5 song");
}

// What the lists show for a name, while the name's bytes open the file and the folder.
void TstBrowser::controlCharactersShowAsSymbols()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    TempTree tree;
    // The same name serves for the folder and for the file in it, so that each row tries both
    // lists at once.
    QVERIFY(tree.file(name + "/" + name + ".mid"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path());

    QCOMPARE(rowText(b.dirList, b.dirList->chainLength()), shown);
    b.dirList->setPath(b.dirList->List(0));
    QCOMPARE(b.dirList->Path(), tree.path(name));
    QCOMPARE(rowText(b.dirList, b.dirList->chainLength() - 1), shown);
    QCOMPARE(b.filList->List(0), name + ".mid");
    QCOMPARE(rowText(b.filList, 0), shown + ".mid");
}

void TstBrowser::unreadableFolderShowsNoEntries_data()
{
    QTest::addColumn<bool>("denied"); // else removed since it was listed
    QTest::newRow("removed") << false;
    QTest::newRow("access refused") << true;
}

void TstBrowser::unreadableFolderShowsNoEntries()
{
    QFETCH(bool, denied);
    TempTree tree;
    QVERIFY(tree.file("top/lost/song.mid"));
    QVERIFY(tree.mkdir("top/lost/inner"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path("top"));
    // Empty in the row where the folder is removed. In the other it holds the refusal until the
    // test ends, however it ends.
    std::optional<Refused> locked;
    if (denied) {
        // Built in place: a temporary that was copied in would clear the hook again as it was
        // destroyed.
        locked.emplace(QList<QByteArray>{tree.path("top/lost")});
    } else {
        QVERIFY(tree.remove("top/lost"));
    }
    QSignalSpy changes(b.dirList, &DirListBox::Change);

    // The list still names the folder, as no event has been handled since it went or was locked.
    // The user can pick such a row in the same way.
    b.dirList->setPath(b.dirList->List(0));

    QCOMPARE(changes.count(), 1);
    QCOMPARE(b.dirList->Path(), tree.path("top/lost"));
    // The chain is made from the path and not from the disk, so the way up stays open from a
    // folder that cannot be read.
    QCOMPARE(b.dirList->List(-2), tree.path("top"));
    QCOMPARE(b.dirList->ListCount(), 0);
    QCOMPARE(b.filList->Path(), tree.path("top/lost"));
    QCOMPARE(b.filList->ListCount(), 0);
}

void TstBrowser::folderThatGoesMovesTheListsUp_data()
{
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("gone"); // removed, or renamed to `renamed`
    QTest::addColumn<QByteArray>("renamed");
    QTest::addColumn<QByteArray>("above"); // where the lists go

    QTest::newRow("the album removed") << QByteArray("music/album") << QByteArray("music/album")
                                       << QByteArray() << QByteArray("music");
    // The parent has gone with the folder, so one step up is not enough: the lists go to the
    // nearest folder that is left.
    QTest::newRow("its folder above removed too")
        << QByteArray("music/album/cd1") << QByteArray("music/album") << QByteArray()
        << QByteArray("music");
    // The lists do not follow the folder to its new name. They go up like after a removal, and the
    // new name appears there as a subfolder.
    QTest::newRow("the album renamed") << QByteArray("music/album") << QByteArray("music/album")
                                       << QByteArray("music/other") << QByteArray("music");
    QTest::newRow("a name not UTF-8")
        << QByteArray("caf\xe9/\xe9t\xe9") << QByteArray("caf\xe9/\xe9t\xe9") << QByteArray()
        << QByteArray("caf\xe9");
}

void TstBrowser::folderThatGoesMovesTheListsUp()
{
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, gone);
    QFETCH(QByteArray, renamed);
    QFETCH(QByteArray, above);
    TempTree tree;
    QVERIFY(tree.file(shown + "/song.mid"));
    QVERIFY(tree.file(above + "/here.kar"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path(shown));
    QSignalSpy changes(b.dirList, &DirListBox::Change);

    if (renamed.isEmpty()) {
        QVERIFY(tree.remove(gone));
    } else {
        QCOMPARE(::rename(tree.path(gone).constData(), tree.path(renamed).constData()), 0);
    }

    QTRY_COMPARE(b.dirList->Path(), tree.path(above));
    // One change, also where two levels went at once: the lists go straight to the folder left and
    // do not stop at one that is missing.
    QCOMPARE(changes.count(), 1);
    QCOMPARE(b.filList->Path(), tree.path(above));
    QCOMPARE(b.files(), QStringList{"here.kar"});
    // After a renaming the one subfolder is the album under its new name; after a removal there is
    // none.
    QCOMPARE(b.dirList->ListCount(), qint16(renamed.isEmpty() ? 0 : 1));
    // Takes the last part of the path. Without a slash lastIndexOf gives -1, so mid(0) keeps the
    // whole name.
    QCOMPARE(rowText(b.dirList, b.dirList->chainLength() - 1),
             browser::displayName(above.mid(above.lastIndexOf('/') + 1)));
}

void TstBrowser::onlyWhatTheListsShowIsWatched_data()
{
    QTest::addColumn<QByteArray>("step"); // what comes or goes in the folder watched
    QTest::addColumn<bool>("told");
    QTest::newRow("another file comes") << QByteArray("come junk.tmp") << false;
    QTest::newRow("another file goes") << QByteArray("go junk.txt") << false;
    QTest::newRow("a hidden track comes") << QByteArray("come .hidden.mid") << false;
    QTest::newRow("a track comes") << QByteArray("come new.MID") << true;
    QTest::newRow("a track goes") << QByteArray("go one.mid") << true;
    QTest::newRow("a subfolder comes") << QByteArray("mkdir cd3") << true;
    QTest::newRow("a subfolder goes") << QByteArray("go cd1") << true;
    // Reported whatever its name, because it may lead to a folder or a track.
    QTest::newRow("a link comes") << QByteArray("link elsewhere") << true;
    QTest::newRow("a listed link goes") << QByteArray("go linked") << true;
}

// A busy folder's other files (a compiler's, a download's) coming and going make the lists
// read nothing again; what they show, and links that may lead to it, do.
void TstBrowser::onlyWhatTheListsShowIsWatched()
{
    QFETCH(QByteArray, step);
    QFETCH(bool, told);
    TempTree tree;
    QVERIFY(tree.file("album/one.mid"));
    QVERIFY(tree.file("album/junk.txt"));
    QVERIFY(tree.mkdir("album/cd1"));
    QVERIFY(tree.mkdir("other"));
    QVERIFY(tree.symlink(tree.path("other"), "album/linked"));
    FolderWatch watch;
    // Stands in for the folder list. Once an entry has gone, the disk cannot tell whether it was a
    // folder or a link, so the watch has to ask whether the name was listed.
    watch.setListed([](const QByteArray& name) { return name == "cd1" || name == "linked"; });
    watch.watch(tree.path("album"));
    QSignalSpy changed(&watch, &FolderWatch::changed);

    // "come new.MID" gives "new.MID"; the word before the blank picks the action below.
    const QByteArray what = step.mid(step.indexOf(' ') + 1);
    const QByteArray rel = "album/" + what;
    if (step.startsWith("come "))
        QVERIFY(tree.file(rel));
    else if (step.startsWith("go "))
        QVERIFY(tree.remove(rel));
    else if (step.startsWith("mkdir "))
        QVERIFY(tree.mkdir(rel));
    else
        QVERIFY(tree.symlink(tree.path("other"), rel));
    // The watch gathers a burst for 150 ms before it tells.
    QTest::qWait(400);
    // A told change comes exactly once. Wherever nothing is expected, the wait above has to
    // outlast the gathering time, or the check would pass too early.
    QCOMPARE(changed.count(), told ? 1 : 0);
}

void TstBrowser::entriesThatComeAndGoAreListedAgain()
{
    TempTree tree;
    QVERIFY(tree.file("album/one.mid"));
    QVERIFY(tree.file("album/two.mid"));
    QVERIFY(tree.mkdir("album/cd1"));
    QVERIFY(tree.mkdir("album/cd2"));
    Browser b(drives({"/"}));
    b.dirList->setPath(tree.path("album"));
    b.dirList->setListIndex(1); // cd2 highlighted

    // Three changes in a row without events in between: a track goes, a track comes and a
    // subfolder comes.
    QVERIFY(tree.remove("album/one.mid"));
    QVERIFY(tree.file("album/three.kar"));
    // Sorts before "cd1" and so moves "cd2" from index 1 to 2. The highlight has to follow the
    // name, as one kept by its number would end on "cd1".
    QVERIFY(tree.mkdir("album/cd0"));

    QTRY_COMPARE(b.files(), (QStringList{"three.kar", "two.mid"}));
    QCOMPARE(b.dirList->Path(), tree.path("album"));
    QCOMPARE(b.dirList->ListCount(), qint16(3));
    QCOMPARE(b.dirList->List(0), tree.path("album/cd0"));
    QCOMPARE(b.dirList->ListIndex(), qint16(2)); // still on cd2
    QCOMPARE(rowCount(b.dirList), b.dirList->chainLength() + 3);
}

void TstBrowser::driveThatGoesMovesTheListsUp_data()
{
    QTest::addColumn<bool>("covered"); // else unmounted
    QTest::newRow("a tmpfs unmounted") << false;
    QTest::newRow("a tmpfs mounted over a folder above") << true;
}

// With the machine's own mounts: a real tmpfs, which only root may mount.
void TstBrowser::driveThatGoesMovesTheListsUp()
{
    QFETCH(bool, covered);
    TempTree tree;
    QVERIFY(tree.mkdir("stick"));
    if (::mount("quavorin-test", tree.path("stick").constData(), "tmpfs", 0, "size=1m") != 0) {
        QSKIP("mounting a tmpfs is not permitted here: left out");
    }
    // Declared after the tree and so run before the tree is removed, which could not delete a
    // folder still mounted on. MNT_DETACH takes the mount away even while something in it is in
    // use. Where the test has already unmounted it, the call fails and nothing depends on it.
    const auto unmount =
        qScopeGuard([&] { ::umount2(tree.path("stick").constData(), MNT_DETACH); });
    QVERIFY(tree.file("stick/album/song.mid"));
    Browser b(nullptr);
    b.dirList->setPath(tree.path("stick/album"));
    QCOMPARE(b.files(), QStringList{"song.mid"});

    if (covered) {
        // The second tmpfs hides the first, whose files still exist and are not removed. The lists
        // can learn of it only from the mounts, not from a change in the album's folder.
        QCOMPARE(::mount("quavorin-test", tree.path("stick").constData(), "tmpfs", 0, "size=1m"),
                 0);
    } else {
        // A plain umount fails with a busy error while a folder inside is held open, so this also
        // shows that the lists keep none open.
        QCOMPARE(::umount(tree.path("stick").constData()), 0);
    }

    // The mount point itself still exists, as the empty folder beneath or as the new empty tmpfs,
    // so it is the nearest folder left.
    QTRY_COMPARE(b.dirList->Path(), tree.path("stick"));
    QCOMPARE(b.filList->Path(), tree.path("stick"));
    QCOMPARE(b.filList->ListCount(), qint16(0));
    QCOMPARE(b.dirList->ListCount(), qint16(0));
    if (covered) {
        // Takes off the upper of the two mounts; the guard removes the lower one at the end.
        QCOMPARE(::umount(tree.path("stick").constData()), 0); // the one beneath stays
    }
}

// Makes a main() with a QApplication, which the widgets need. The moc file has to be included
// after it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TstBrowser)
#include "tst_browser.moc"
