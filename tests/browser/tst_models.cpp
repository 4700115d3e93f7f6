// The entries of the folder and file lists without a widget: the models over real temporary
// folder trees, in a program with no window.
#include "filemodel.h"
#include "foldermodel.h"
#include "paths.h"
#include "temptree.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

// Builds temporary folder trees and compares the rows, byte paths and resets of FolderModel and
// FileModel with expected values. A slot ending in _data fills a table, and QtTest then runs the
// slot of the same name once for each row of it. Most tests make a first move before they start
// counting resets, so that only the step under test is counted. The sort locale and the refusal of
// folders are set through free functions and not on a model, so they reach across objects: the
// first is set once at the start, the second is undone by a guard.
QStringList texts(const QAbstractItemModel& model, int from = 0, int role = Qt::DisplayRole)
{
    QStringList shown;
    for (int row = from; row < model.rowCount(); ++row) {
        shown << model.index(row, 0).data(role).toString();
    }
    return shown;
}

// Folders that do not open while the object lives, whoever runs the test.
struct Refused
{
    // An empty name installs nothing, so rows without a refusal read the disk as it is. The match
    // is byte for byte, so the folder must be spelt as the model asks for it. The lambda keeps its
    // own copy, as the argument may be a temporary.
    explicit Refused(const QByteArray& folder)
    {
        if (!folder.isEmpty()) {
            browser::refuseFolders([folder](const QByteArray& f) { return f == folder; });
        }
    }
    // Runs also when a failed QCOMPARE returns early from the test, so a refusal cannot reach the
    // next row.
    ~Refused() { browser::refuseFolders({}); }
};

using Change = std::function<bool(TempTree&)>;

} // namespace
// QtTest keeps column values as QVariant, so both types must be known to the meta-type system. The
// macro has to stand at global scope, hence after the namespace closes.
Q_DECLARE_METATYPE(FolderModel::Move)
Q_DECLARE_METATYPE(Change)

class TstModels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this once before the other slots. With a fixed locale the expected orders do
    // not depend on the machine's settings.
    void initTestCase() { browser::sortAs(QLocale(QLocale::English)); }
    void folderRowsAreTheChainThenTheSubfolders();
    void folderMoves_data();
    void folderMoves();
    void revisitFollowsTheDisk_data();
    void revisitFollowsTheDisk();
    void fileRowsAreTheTracksInTheListsOrder();
};

void TstModels::folderRowsAreTheChainThenTheSubfolders()
{
    TempTree tree;
    // The escape \xe9 ends at "t", which is no hex digit, so the last name is the bytes E9 74 E9.
    // In UTF-8, E9 needs two continuation bytes after it, so this name is not valid there.
    for (const char* folder : {"A/b10", "A/B2", "A/b", "A/.hidden", "A/\xe9t\xe9"}) {
        QVERIFY(tree.mkdir(folder));
    }
    QVERIFY(tree.file("A/x.mid") && tree.file("A/notes.txt") && tree.file("A/.y.mid"));
    FolderModel model;
    QCOMPARE(model.moveTo(tree.path("A"), false), FolderModel::Move::Moved);

    const int chain = model.chainLength();
    // One row for the root and one for each name below it: /tmp/x/A has three slashes and so four
    // rows, "/", "tmp", "x" and "A".
    QCOMPARE(chain, tree.path("A").count('/') + 1);
    // Five folders were made in A, but .hidden gets no row, and neither do the files.
    QCOMPARE(model.rowCount(), chain + 4);
    QCOMPARE(model.index(0).data().toString(), QStringLiteral("/"));
    QCOMPARE(model.index(chain - 1).data().toString(), QStringLiteral("A"));
    // The name that is not UTF-8 shows decoded and keeps its bytes.
    QCOMPARE(texts(model, chain),
             (QStringList{"b", "B2", "b10", QString::fromUtf16(u"\u00e9t\u00e9")}));
    QCOMPARE(model.entry(3), tree.path("A/\xe9t\xe9"));
    QCOMPARE(model.index(chain + 3).data(FolderModel::PathRole).toByteArray(),
             tree.path("A/\xe9t\xe9"));
    // entry() counts from the first subfolder: 0 is row chain, -1 the folder shown, -chain the
    // root. One step past either end gives an empty path.
    QCOMPARE(model.entry(-1), tree.path("A"));
    QCOMPARE(model.entry(qint16(-chain)), QByteArray("/"));
    QCOMPARE(model.entry(4), QByteArray());
    QCOMPARE(model.entry(qint16(-chain - 1)), QByteArray());

    // Starts at the row of the folder above, so three kinds of row are covered. Levels count from
    // 1 at the root: with a chain of 4 the texts are level 3 above, level 4 shown and level 5 for
    // the subfolders.
    QStringList descriptions = texts(model, chain - 2, Qt::AccessibleDescriptionRole);
    QCOMPARE(descriptions.first(), QString("Level %1, folder above").arg(chain - 1));
    QCOMPARE(descriptions.at(1), QString("Level %1, folder shown").arg(chain));
    QCOMPARE(descriptions.last(), QString("Level %1, subfolder").arg(chain + 1));

    // Sorted in a copy, so the test does not depend on the order files() gives. Files that are no
    // tracks are in it too; only the hidden one is left out.
    std::vector<QByteArray> files = model.files();
    std::sort(files.begin(), files.end());
    QCOMPARE(files, (std::vector<QByteArray>{"notes.txt", "x.mid"}));
}

void TstModels::folderMoves_data()
{
    QTest::addColumn<QByteArray>("from");
    // An empty value already means the root of the tree, so an empty path needs a mark of its own.
    QTest::addColumn<QByteArray>("to"); // in the tree; "-" for an empty path
    QTest::addColumn<bool>("mustOpen");
    QTest::addColumn<QByteArray>("refused"); // a folder in the tree that does not open
    QTest::addColumn<FolderModel::Move>("move");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<int>("subfolders");

    using M = FolderModel::Move;
    QTest::newRow("down") << QByteArray() << QByteArray("A") << false << QByteArray() << M::Moved
                          << QByteArray("A") << 1;
    QTest::newRow("up") << QByteArray("A/in") << QByteArray("A/in/..") << true << QByteArray()
                        << M::Moved << QByteArray("A") << 1;
    QTest::newRow("the folder shown, spelt otherwise")
        << QByteArray("A") << QByteArray("A/./") << true << QByteArray() << M::Same
        << QByteArray("A") << 1;
    QTest::newRow("an empty path") << QByteArray("A") << QByteArray("-") << false << QByteArray()
                                   << M::Refused << QByteArray("A") << 1;
    // Without mustOpen the move still takes place: the path becomes A, with no subfolders and no
    // files.
    QTest::newRow("a folder that does not open, shown empty")
        << QByteArray() << QByteArray("A") << false << QByteArray("A") << M::Moved
        << QByteArray("A") << 0;
    // The same refusal with mustOpen leaves the model where it was, at the tree's root with its
    // one subfolder A.
    QTest::newRow("a folder that must open and does not")
        << QByteArray() << QByteArray("A") << true << QByteArray("A") << M::Refused << QByteArray()
        << 1;
}

// Each move to another folder renews the rows in one reset; the others change nothing.
void TstModels::folderMoves()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(bool, mustOpen);
    QFETCH(QByteArray, refused);
    QFETCH(FolderModel::Move, move);
    QFETCH(QByteArray, shown);
    QFETCH(int, subfolders);

    TempTree tree;
    QVERIFY(tree.mkdir("A/in") && tree.file("A/one.mid"));
    FolderModel model;
    // Done before the spy and the refusal exist, so its reset is not counted and it reads the real
    // folder.
    QCOMPARE(model.moveTo(tree.path(from), true), FolderModel::Move::Moved);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    const Refused locked(refused.isEmpty() ? QByteArray() : tree.path(refused));

    QCOMPARE(model.moveTo(to == "-" ? QByteArray() : tree.path(to), mustOpen), move);
    QCOMPARE(model.path(), tree.path(shown));
    QCOMPARE(int(model.subfolderCount()), subfolders);
    QCOMPARE(model.rowCount(), model.chainLength() + subfolders);
    // A holds one subfolder and one file, so a single number serves for both: 1 when A was read, 0
    // when it was refused. The tree's root holds no files.
    QCOMPARE(model.files().size(), size_t(shown == "A" ? subfolders : 0)); // A's one.mid, read
    QCOMPARE(resets.count(), move == FolderModel::Move::Moved ? 1 : 0);
}

void TstModels::revisitFollowsTheDisk_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QStringList>("subfolders");

    QTest::newRow("nothing") << Change([](TempTree&) { return true; }) << false << QByteArray("A/B")
                             << QStringList{"a", "c"};
    QTest::newRow("a subfolder comes") << Change([](TempTree& t) { return t.mkdir("A/B/b"); })
                                       << true << QByteArray("A/B") << QStringList{"a", "b", "c"};
    QTest::newRow("a subfolder goes") << Change([](TempTree& t) { return t.remove("A/B/a"); })
                                      << true << QByteArray("A/B") << QStringList{"c"};
    // No row differs here, yet the model must report a change and reset, because files() is no
    // longer the same.
    QTest::newRow("a file comes") << Change([](TempTree& t) { return t.file("A/B/new.kar"); })
                                  << true << QByteArray("A/B") << QStringList{"a", "c"};
    // A/B and A are both gone, so the model climbs to the nearest folder that still exists, the
    // tree's root, where D is left.
    QTest::newRow("the folder goes, and the one above")
        << Change([](TempTree& t) { return t.remove("A"); }) << true << QByteArray()
        << QStringList{"D"};
}

void TstModels::revisitFollowsTheDisk()
{
    QFETCH(Change, change);
    QFETCH(bool, changed);
    QFETCH(QByteArray, shown);
    QFETCH(QStringList, subfolders);

    TempTree tree;
    // c is made before a, so the expected order comes from sorting and not from creation.
    QVERIFY(tree.mkdir("A/B/c") && tree.mkdir("A/B/a") && tree.mkdir("D"));
    FolderModel model;
    QCOMPARE(model.moveTo(tree.path("A/B"), true), FolderModel::Move::Moved);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QVERIFY(change(tree));

    // The return value and the single reset must agree. The second call at the end shows that the
    // first one stored what it found.
    QCOMPARE(model.revisit(), changed);
    QCOMPARE(resets.count(), changed ? 1 : 0);
    QCOMPARE(model.path(), tree.path(shown));
    QCOMPARE(texts(model, model.chainLength()), subfolders);
    QVERIFY(!model.revisit()); // all as shown now
}

void TstModels::fileRowsAreTheTracksInTheListsOrder()
{
    TempTree tree;
    for (const char* name :
         {"10.mid", "9.MID", "b.kar", "A.Kar", "notes.txt", ".hidden.mid", "\xe9t\xe9.mid"}) {
        QVERIFY(tree.file(QByteArray("F/") + name));
    }
    // These two have a track's suffix but are no regular files, so neither may be listed.
    QVERIFY(tree.mkdir("F/folder.mid") && tree.fifo("F/pipe.mid"));
    // The targets are relative to F. A link to a file is listed under its own name; one that leads
    // nowhere is not.
    QVERIFY(tree.symlink("10.mid", "F/link.mid") && tree.symlink("gone", "F/dangling.mid"));
    const QByteArrayList order{"9.MID", "10.mid", "A.Kar", "b.kar", "\xe9t\xe9.mid", "link.mid"};

    FileModel read;
    QCOMPARE(read.rowCount(), 0);
    QSignalSpy resets(&read, &QAbstractItemModel::modelReset);
    read.setPath(tree.path("F"));
    QCOMPARE(resets.count(), 1);
    QCOMPARE(read.path(), tree.path("F"));

    // The same from the folder list's reading of the folder.
    FolderModel folders;
    QCOMPARE(folders.moveTo(tree.path("F"), true), FolderModel::Move::Moved);
    FileModel given;
    // The list given still holds notes.txt, so FileModel has to pick the tracks itself. The path
    // is also tidied, from F/. to F.
    given.setPath(tree.path("F/."), folders.files());
    QCOMPARE(given.path(), tree.path("F"));

    for (const FileModel* model : {&read, &given}) {
        QByteArrayList names;
        for (qint16 j = 0; j < model->count(); ++j) {
            names << model->name(j);
            QCOMPARE(model->index(j).data(FileModel::NameRole).toByteArray(), names.back());
        }
        QCOMPARE(names, order);
        QCOMPARE(texts(*model).at(4), QString::fromUtf16(u"\u00e9t\u00e9.mid"));
        QCOMPARE(model->name(-1), QByteArray());
        QCOMPARE(model->name(model->count()), QByteArray());
    }

    // A folder that does not open lists nothing.
    QVERIFY(tree.remove("F"));
    // The model still holds the six rows from before, so setting the same path again must read the
    // folder anew and clear them.
    read.setPath(tree.path("F"));
    QCOMPARE(read.rowCount(), 0);
}

QTEST_GUILESS_MAIN(TstModels)
#include "tst_models.moc"
