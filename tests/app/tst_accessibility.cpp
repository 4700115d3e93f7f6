// What a screen reader finds in the window, read through Qt's accessibility interface, with
// accessibility switched on before the first window is built, as when a screen reader runs at
// login.
#include "dirlistbox.h"
#include "filelistbox.h"
#include "frmmain.h"
#include "gauge.h"
#include "midiwriter.h"
#include "mmc.h"
#include "temptree.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

class TstAccessibility : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // First: Qt gives a widget its accessible interface once, so the first window of the
    // process is the one that shows whether the interfaces are there in time.
    void labelsStillOfferTheirText();
    void controlNames_data();
    void controlNames();
    void everyControlOfTheWindowIsNamed();
    void barIsAProgressBarWithItsValue();
    void folderEntriesTellTheirLevelAndPlace();
    void onlyTheControlWithTheFocusClaimsIt();

private:
    QAccessibleInterface* of(const char* objectName) const;

    TempTree tree;
    std::unique_ptr<FrmMain> frm;
};

void TstAccessibility::initTestCase()
{
    // Before any widget exists. (Offscreen, Qt passes no events on: it has no bridge to a
    // screen reader. It makes the interfaces all the same, at the first event about a widget.)
    QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
    QAccessible::setActive(true);
}

void TstAccessibility::init()
{
    QVERIFY(tree.isValid());
    MidiWriter w;
    w.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(192, 0, 60).endOfTrack(); // 1 s
    QVERIFY(tree.file("A/one.mid", w.bytes()));

    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    frm->dirList->setPath(tree.path());
}

void TstAccessibility::cleanup()
{
    frm.reset();
}

QAccessibleInterface* TstAccessibility::of(const char* objectName) const
{
    auto* w = frm->findChild<QWidget*>(QString::fromLatin1(objectName));
    return w ? QAccessible::queryAccessibleInterface(w) : nullptr;
}

void TstAccessibility::controlNames_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<int>("text");
    QTest::addColumn<QString>("name");

    const auto row = [](const char* tag, const char* control, const char* name,
                        QAccessible::Text text = QAccessible::Name) {
        QTest::newRow(tag) << QByteArray(control) << int(text) << QString::fromLatin1(name);
    };
    row("Start", "Cmd(0)", "Start");
    row("Stop", "Cmd(1)", "Stop");
    row("Quit", "Cmd(2)", "Quit");
    row(">|", "Cmd(3)", "Next track");
    row(">>", "Cmd(4)", "Forward 100 milliseconds");
    row("|<", "Cmd(5)", "Restart track");
    // On Linux Qt names a drop-down list by its value (the drive), so readers learn what the
    // list is from its description.
    row("drive list", "drvList", "Drive", QAccessible::Description);
    row("folder list", "dirList", "Folders");
    row("file list", "filList", "Tracks in the folder");
    row("bar", "BarPosition", "Progress");
    row("track name", "LblName", "Track name");
    row("clock", "LblTemps", "Clock");
    row("0 %", "TpsDebut", "Start of the track");
    row("percentage", "TpsEnCours", "Played");
    row("100 %", "TpsFin", "End of the track");
    row("credits", "LblCopyrights", "Credits");
}

void TstAccessibility::controlNames()
{
    QFETCH(QByteArray, control);
    QFETCH(int, text);
    QFETCH(QString, name);
    QAccessibleInterface* a = of(control.constData());
    QVERIFY(a);
    QCOMPARE(a->text(QAccessible::Text(text)), name);
}

// As a screen reader walks the window: every child it meets has a name, and the buttons
// keep their captions on the screen.
void TstAccessibility::everyControlOfTheWindowIsNamed()
{
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(frm.get());
    QVERIFY(window);
    QCOMPARE(window->text(QAccessible::Name), QString("Quavorin"));
    QStringList names;
    for (int i = 0; i < window->childCount(); ++i) {
        QAccessibleInterface* child = window->child(i);
        QVERIFY(child);
        QVERIFY2(!child->text(QAccessible::Name).isEmpty(),
                 qPrintable(child->object()->objectName()));
        names << child->text(QAccessible::Name);
    }
    QVERIFY(names.contains("Next track"));
    QVERIFY(names.contains("Progress"));
    const QStringList captions = {"Start", "Stop", "Quit", ">|", ">>", "|<"};
    for (int i = 0; i < 6; ++i)
        QCOMPARE(frm->Cmd[i]->text(), captions[i]);
}

void TstAccessibility::labelsStillOfferTheirText()
{
    frm->TimerHorloge_Timer();
    frm->Cmd_Click(0); // "Start": the one track plays and its name shows
    QCOMPARE(frm->LblName->text(), QString("one.mid"));
    frm->MMC->advance(frm->MMC->sampleRate() / 5); // reports: the percentage shows
    QVERIFY(!frm->TpsEnCours->text().isEmpty());

    for (QLabel* label : {frm->LblName, frm->LblTemps, frm->TpsDebut, frm->TpsEnCours, frm->TpsFin,
                          frm->LblCopyrights}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
        QVERIFY(a);
        QAccessibleTextInterface* text = a->textInterface();
        QVERIFY2(text, qPrintable(label->objectName()));
        QVERIFY(!label->text().isEmpty());
        QCOMPARE(text->text(0, text->characterCount()), label->text());
        QCOMPARE(a->text(QAccessible::Value), label->text());
    }
}

void TstAccessibility::barIsAProgressBarWithItsValue()
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(frm->BarPosition);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::ProgressBar);
    QAccessibleValueInterface* value = a->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->minimumValue().toDouble(), 0.0);
    QCOMPARE(value->maximumValue().toDouble(), 1000.0);

    frm->Cmd_Click(0);
    for (int ms = 0; ms < 520; ms += 10)
        frm->MMC->advance(frm->MMC->sampleRate() / 100);
    QVERIFY(frm->BarPosition->value() > 400);
    QCOMPARE(value->currentValue().toDouble(), frm->BarPosition->value());
    // Read out as the percentage label shows it.
    QCOMPARE(a->text(QAccessible::Value), frm->TpsEnCours->text());

    // Read-only: the bar follows the track alone.
    value->setCurrentValue(10.0);
    QVERIFY(frm->BarPosition->value() > 400);
}

// The folder list is a flat list on screen; each entry says how deep it lies and whether it
// is above the folder shown, the folder itself or one of its subfolders.
void TstAccessibility::folderEntriesTellTheirLevelAndPlace()
{
    QVERIFY(tree.mkdir("A/inner"));
    frm->dirList->setPath(tree.path("A"));
    QAccessibleInterface* list = of("dirList");
    QVERIFY(list);
    const int chain = frm->dirList->chainLength();
    QCOMPARE(list->childCount(), chain + 1);

    QStringList expected;
    for (int level = 1; level < chain; ++level) {
        expected << QString("Level %1, folder above").arg(level);
    }
    expected << QString("Level %1, folder shown").arg(chain)
             << QString("Level %1, subfolder").arg(chain + 1);
    QStringList names;
    QStringList descriptions;
    for (int i = 0; i < list->childCount(); ++i) {
        names << list->child(i)->text(QAccessible::Name);
        descriptions << list->child(i)->text(QAccessible::Description);
    }
    QCOMPARE(descriptions, expected);
    QCOMPARE(names.first(), QString("/"));
    QCOMPARE(names.mid(chain - 1), (QStringList{"A", "inner"}));
}

// One object at a time has the focus: a highlighted folder, or the current track, claims it
// only while its list itself has it.
void TstAccessibility::onlyTheControlWithTheFocusClaimsIt()
{
    frm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    const auto focusedEntries = [this](const char* listName = "dirList") {
        // Offscreen, Qt tells a list's interface nothing of its new rows (a screen reader's
        // bridge would), so each look starts from a fresh one.
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(of(listName)));
        QAccessibleInterface* list = of(listName);
        QList<int> rows;
        for (int i = 0; i < list->childCount(); ++i) {
            if (list->child(i)->state().focused)
                rows << i;
        }
        return rows;
    };
    const int shown = frm->dirList->chainLength() - 1;
    QCOMPARE(QApplication::focusWidget(), frm->Cmd[0]);
    QVERIFY(of("Cmd(0)")->state().focused);
    QCOMPARE(focusedEntries(), QList<int>{});

    // Tab from "Start" over "Quit" and the drive list into the folder list.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), frm->dirList);
    QCOMPARE(focusedEntries(), QList<int>{shown});
    QVERIFY(!of("Cmd(0)")->state().focused);
    QTest::keyClick(frm->dirList, Qt::Key_Down); // the highlight on the subfolder
    QCOMPARE(focusedEntries(), QList<int>{shown + 1});

    // On to the file list: the subfolder highlighted opens, and no folder claims the focus.
    QTest::keyClick(frm->dirList, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), frm->filList);
    QCOMPARE(frm->dirList->Path(), tree.path("A"));
    QCOMPARE(focusedEntries(), QList<int>{});
    QCOMPARE(frm->dirList->ListIndex(), -1);
    QCOMPARE(focusedEntries("filList"), QList<int>{0});

    // Back with Shift+Tab: the folder shown has it again, and no track.
    QTest::keyClick(frm->filList, Qt::Key_Backtab);
    QCOMPARE(focusedEntries(), QList<int>{frm->dirList->chainLength() - 1});
    QCOMPARE(focusedEntries("filList"), QList<int>{});

    // Into the file list and on to "Start" (">|" is off while stopped): the track found again,
    // then let go.
    QTest::keyClick(frm->dirList, Qt::Key_Tab);
    QCOMPARE(focusedEntries("filList"), QList<int>{0});
    QTest::keyClick(frm->filList, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), frm->Cmd[0]);
    QCOMPARE(focusedEntries("filList"), QList<int>{});
    QVERIFY(of("Cmd(0)")->state().focused);
}

QTEST_MAIN(TstAccessibility)
#include "tst_accessibility.moc"
