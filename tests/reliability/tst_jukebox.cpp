// The whole jukebox through its window (the reliability harness): real lists on a real folder
// tree, the real device on the manual clock, clicks on the real buttons.
#include "dirlistbox.h"
#include "filelistbox.h"
#include "gauge.h"
#include "jukebox.h"
#include "progress.h"
#include "temptree.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

namespace {

// Notes each change of a button's enabled state, in order: "enable 1", "disable 0".
class EnabledLog : public QObject
{
public:
    explicit EnabledLog(const std::array<QPushButton*, 6>& buttons)
    {
        for (QPushButton* b : buttons) {
            b->installEventFilter(this);
        }
        m_buttons.assign(buttons.begin(), buttons.end());
    }
    QStringList log;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange) {
            auto* b = static_cast<QPushButton*>(watched);
            const auto i = std::find(m_buttons.begin(), m_buttons.end(), b) - m_buttons.begin();
            log << QString("%1 %2").arg(b->isEnabled() ? "enable" : "disable").arg(i);
        }
        return false;
    }

private:
    std::vector<QPushButton*> m_buttons;
};

} // namespace

class TstJukebox : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startPlaysEveryTrackOnceThenANewRound();
    void startAfterStopAtTheFirstTrackBeginsARound();
    void buttonsAndAutoNextFollowTheStateTable();
    void nextSkipsToAnotherUnplayedTrack();
    void forwardAndRestartMoveThePlayingPosition();
    void forwardNearTheEndPerformsNext();
    void stopKeepsTheDisplayAndReportsStartNothing();
    void trackThatFailsToOpenIsSkippedByTheNextReport();
    void nothingPlayableStopsAsStopDoes_data();
    void nothingPlayableStopsAsStopDoes();
    void oneGoodTrackAmongBadOnesPlaysEveryRound();
    void secondStartScansFromTheFolderShown();
    void startScansTheSubfolderHighlightedWithOneClick();
    void percentageFollowsThePlayingTrack();
    void focusAfterEachActionKeepsSpaceFromQuit_data();
    void focusAfterEachActionKeepsSpaceFromQuit();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void quitStopsAndEndsTheProgram();
    void bigTrackPlaysOnceRead();
    void soundFontChangedOnDiskStopsWhatCannotSound();

private:
    // Renders `ms` of audio in 10 ms steps; the device raises its reports as time passes.
    void play(int ms) { jukebox->play(ms); }
    QByteArray playing() const { return frm->MMC->FileName(); }
    bool idle() const;

    std::unique_ptr<TempTree> tree;
    QByteArray root;
    std::unique_ptr<Jukebox> jukebox;
    FrmMain* frm = nullptr;
};

void TstJukebox::init()
{
    tree = std::make_unique<TempTree>();
    QVERIFY(tree->isValid());
    root = tree->path();
    // A with three tracks, B with two, and what the scan must leave out.
    QVERIFY(tree->mkdir("C-empty"));
    for (const char* name :
         {"A/one.mid", "A/two.kar", "A/THREE.MID", "B/four.mid", "B/five five.mid"}) {
        QVERIFY(tree->file(name, MidiWriter::oneNote(300)));
    }
    QVERIFY(tree->file("top.mid", MidiWriter::oneNote(300)));
    QVERIFY(tree->file("B/deeper/six.mid", MidiWriter::oneNote(300)));
    QVERIFY(tree->file("B/notes.txt", "not a track"));

    // Shown, with the device ready: until then a track waits at its start.
    jukebox = std::make_unique<Jukebox>();
    frm = &jukebox->window();
    QVERIFY(frm->MMC->isReady());
    frm->dirList->setPath(root);
}

void TstJukebox::cleanup()
{
    frm = nullptr;
    jukebox.reset();
    tree.reset();
}

void TstJukebox::startPlaysEveryTrackOnceThenANewRound()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, qint16(5));
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);

    QList<QByteArray> order;
    QByteArray last;
    for (int t = 0; t < 10000 && order.size() < 6; t += 10) {
        if (playing() != last) {
            last = playing();
            order << last;
            // The browser follows the playing track, and the name label shows it.
            const qsizetype slash = last.lastIndexOf('/');
            QCOMPARE(frm->dirList->Path(), last.left(slash));
            QCOMPARE(frm->LblName->text(), QFile::decodeName(last.mid(slash + 1)));
        }
        play(10);
    }
    QCOMPARE(order.size(), 6);
    const QSet<QByteArray> round(order.begin(), order.begin() + 5);
    QCOMPARE(round.size(), 5);
    for (const QByteArray& path : round) {
        QVERIFY2(!path.contains("top.mid") && !path.contains("six.mid"), path.constData());
    }
    // The sixth begins a new round, and is not the track that just ended.
    QVERIFY(order[5] != order[4]);
    QVERIFY(round.contains(order[5]));
}

void TstJukebox::startAfterStopAtTheFirstTrackBeginsARound()
{
    // Stop while a round's first track plays, back to the top, Start: the rescan leaves one
    // track played, as before Stop, yet it is a new round in which every track comes once, the
    // one played before Stop too.
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton);
    frm->dirList->setPath(root);
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, qint16(5));
    jukebox->playUntilChosen(5, 10000);

    const QList<Jukebox::Choice>& choices = jukebox->choices;
    QCOMPARE(choices.size(), 7);
    QSet<QByteArray> second;
    for (qsizetype i = 0; i < choices.size(); ++i) {
        const int round = i == 0 ? 1 : i < 6 ? 2 : 3;
        QCOMPARE(choices[i].round, round);
        QCOMPARE(choices[i].beganRound, i == 0 || i == 1 || i == 6);
        if (round == 2) {
            second.insert(choices[i].path);
        }
    }
    QCOMPARE(second.size(), 5);
}

void TstJukebox::buttonsAndAutoNextFollowTheStateTable()
{
    auto enabled = [&] {
        QList<bool> states;
        for (QPushButton* b : frm->Cmd) {
            states << b->isEnabled();
        }
        return states;
    };
    const QList<bool> idle{true, false, true, false, false, false};
    const QList<bool> running{false, true, true, true, true, true};

    QCOMPARE(enabled(), idle);
    QCOMPARE(frm->AutoNext(), qint16(0));
    QVERIFY(!frm->transport().running());
    play(300); // reports before Start change nothing
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);

    // "Start" is disabled before the scan, the other four enabled after it, in order.
    EnabledLog changes(frm->Cmd);
    QMetaObject::Connection scan = connect(frm->dirList, &DirListBox::Change, this, [&] {
        changes.log << "scan";
        disconnect(scan);
    });
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(changes.log,
             QStringList({"disable 0", "scan", "enable 1", "enable 3", "enable 4", "enable 5"}));
    QCOMPARE(enabled(), running);
    QCOMPARE(frm->AutoNext(), qint16(-1));
    QVERIFY(frm->transport().running());
    for (int i : {3, 4, 5}) {
        QTest::mouseClick(frm->Cmd[i], Qt::LeftButton);
        QCOMPARE(enabled(), running);
        QCOMPARE(frm->AutoNext(), qint16(-1));
    }
    changes.log.clear();
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton);
    QCOMPARE(changes.log,
             QStringList({"disable 1", "disable 3", "disable 4", "disable 5", "enable 0"}));
    QCOMPARE(enabled(), idle);
    QCOMPARE(frm->AutoNext(), qint16(0));
    QVERIFY(!frm->transport().running());
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
}

void TstJukebox::nextSkipsToAnotherUnplayedTrack()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    play(50);
    const QByteArray first = playing();
    QTest::mouseClick(frm->Cmd[3], Qt::LeftButton);
    QVERIFY(playing() != first);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
    QCOMPARE(frm->MMC->Position(), 0);
    int played = 0;
    for (qint16 k = 0; k < frm->playList.TrackCount; ++k) {
        played += frm->playList.TrackPlayed[k] == -1;
    }
    QCOMPARE(played, 2); // the skipped track stays marked
}

void TstJukebox::forwardAndRestartMoveThePlayingPosition()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    play(50);
    const qint32 before = frm->MMC->Position();
    QTest::mouseClick(frm->Cmd[4], Qt::LeftButton);
    QCOMPARE(frm->MMC->Position(), before + 100);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);

    QTest::mouseClick(frm->Cmd[5], Qt::LeftButton);
    QCOMPARE(frm->MMC->Position(), 0);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
}

void TstJukebox::forwardNearTheEndPerformsNext()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    const QByteArray first = playing();
    const qint32 length = frm->MMC->Length();
    frm->MMC->advance(int(qint64(length - 100) * frm->MMC->sampleRate() / 1000) + 1);
    QCOMPARE(playing(), first);
    QVERIFY(frm->MMC->Position() >= length - 100);
    QTest::mouseClick(frm->Cmd[4], Qt::LeftButton);
    QVERIFY(playing() != first);
    QCOMPARE(frm->MMC->Position(), 0);
}

void TstJukebox::stopKeepsTheDisplayAndReportsStartNothing()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    play(150);
    const QString name = frm->LblName->text();
    const QString percent = frm->TpsEnCours->text();
    const double bar = frm->BarPosition->value();
    QVERIFY(percent.endsWith(" %"));
    QVERIFY(bar > 0);

    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton);
    play(2000);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    QCOMPARE(frm->LblName->text(), name);
    QCOMPARE(frm->TpsEnCours->text(), percent);
    QCOMPARE(frm->BarPosition->value(), bar);
}

void TstJukebox::trackThatFailsToOpenIsSkippedByTheNextReport()
{
    // Only garbage in A, one good track in B.
    QVERIFY(tree->file("A/one.mid", "garbage, not a MIDI file"));
    QVERIFY(tree->file("A/two.kar", QByteArray()));
    QVERIFY(tree->remove("A/THREE.MID"));
    QVERIFY(tree->remove("B/four.mid"));

    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, qint16(3));
    jukebox->playUntilChosen(2, 2000);
    QSet<QByteArray> seen;
    for (const Jukebox::Choice& c : jukebox->choices)
        seen.insert(c.path);
    QCOMPARE(seen.size(), 3);
    // The good track played in the round whatever came before it.
    QVERIFY(seen.contains(root + "/B/five five.mid"));
}

bool TstJukebox::idle() const
{
    const QList<bool> idle{true, false, true, false, false, false};
    QList<bool> states;
    for (QPushButton* b : frm->Cmd) {
        states << b->isEnabled();
    }
    return states == idle && frm->AutoNext() == 0;
}

void TstJukebox::nothingPlayableStopsAsStopDoes_data()
{
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QList<QByteArray>>("bad"); // tracks made unplayable
    QTest::addColumn<qint16>("tracks");
    QTest::addColumn<QByteArray>("contents"); // of the unplayable ones

    const QList<QByteArray> all{"A/one.mid", "A/two.kar", "A/THREE.MID", "B/four.mid",
                                "B/five five.mid"};
    const QByteArray garbage = "garbage, not a MIDI file";
    QTest::newRow("empty play list: an album shown")
        << QByteArray("/A") << QList<QByteArray>{} << qint16(0) << garbage;
    QTest::newRow("empty play list: empty subfolders")
        << QByteArray("/C-empty") << QList<QByteArray>{} << qint16(0) << garbage;
    QTest::newRow("one track, unplayable")
        << QByteArray("/B") << QList<QByteArray>{"B/deeper/six.mid"} << qint16(1) << garbage;
    QTest::newRow("every track unplayable") << QByteArray() << all << qint16(5) << garbage;
    QTest::newRow("one track with no time in it")
        << QByteArray("/B") << QList<QByteArray>{"B/deeper/six.mid"} << qint16(1)
        << MidiWriter().track().noteOn(0, 0, 60, 100).noteOff(0, 0, 60).endOfTrack().bytes();
    QTest::newRow("every track with no time in it")
        << QByteArray() << all << qint16(5)
        << MidiWriter().track().meta(0, 0x01, "words").endOfTrack().bytes();
}

// Start with nothing that plays: after at most one round the jukebox is idle with "No music",
// and later reports change nothing.
void TstJukebox::nothingPlayableStopsAsStopDoes()
{
    QFETCH(QByteArray, shown);
    QFETCH(QList<QByteArray>, bad);
    QFETCH(qint16, tracks);
    QFETCH(QByteArray, contents);
    for (const QByteArray& name : bad) {
        QVERIFY(tree->file(name, contents));
    }
    frm->dirList->setPath(root + shown);

    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, tracks);
    play(50 * tracks);
    QVERIFY(idle());
    QCOMPARE(frm->LblName->text(), QString("No music"));
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    // One round, each track once, and no new one.
    for (qint16 k = 0; k < tracks; ++k) {
        QCOMPARE(frm->playList.TrackPlayed[k], qint16(-1));
    }

    const QByteArray folder = frm->dirList->Path();
    QSignalSpy moves(frm->dirList, &DirListBox::Change);
    play(2000);
    QCOMPARE(moves.count(), 0);
    QCOMPARE(frm->dirList->Path(), folder);
    QVERIFY(idle());

    // Start is offered again, and plays once there is something to play.
    for (const QByteArray& name : bad) {
        QVERIFY(tree->file(name, MidiWriter::oneNote(300)));
    }
    frm->dirList->setPath(root);
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
    QVERIFY(!idle());
}

void TstJukebox::oneGoodTrackAmongBadOnesPlaysEveryRound()
{
    for (const char* name : {"A/one.mid", "A/two.kar", "A/THREE.MID", "B/four.mid"}) {
        QVERIFY(tree->file(name, "garbage, not a MIDI file"));
    }
    const QByteArray good = root + "/B/five five.mid";
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, qint16(5));

    // Five rounds: the good track plays in each, and the jukebox goes on.
    int plays = 0;
    bool wasPlaying = false;
    for (int t = 0; t < 5 * (300 + 5 * 50 + 100) && plays < 5; t += 10) {
        const bool now = playing() == good && frm->MMC->Mode() == Mmc::ModePlaying;
        plays += now && !wasPlaying;
        wasPlaying = now;
        play(10);
    }
    QCOMPARE(plays, 5);
    QVERIFY(!idle());
}

void TstJukebox::secondStartScansFromTheFolderShown()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton);
    const QByteArray shown = frm->dirList->Path();
    QVERIFY(shown == root + "/A" || shown == root + "/B");

    // The track's folder has no subfolders with tracks: the new list is empty.
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, shown.endsWith("/B") ? qint16(1) : qint16(0));
    if (shown.endsWith("/A")) {
        // Nothing to play: the jukebox stops again, and Start is offered.
        QCOMPARE(frm->LblName->text(), QString("No music"));
        QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
        QVERIFY(idle());
    } else {
        QCOMPARE(playing(), root + "/B/deeper/six.mid");
    }
}

void TstJukebox::startScansTheSubfolderHighlightedWithOneClick()
{
    QApplication::setActiveWindow(frm);
    QVERIFY(QTest::qWaitForWindowActive(frm));
    frm->dirList->setFocus();
    // Entry 1 is B: the click only highlights it.
    const int row = frm->dirList->chainLength() + 1;
    const QRect rect = frm->dirList->visualRect(frm->dirList->model()->index(row, 0));
    QTest::mouseClick(frm->dirList->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(frm->dirList->ListIndex(), qint16(1));
    QCOMPARE(frm->dirList->Path(), root);

    // Pressing Start takes the focus from the list first, which opens B; the scan covers B's own
    // subfolders.
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, qint16(1));
    QCOMPARE(playing(), root + "/B/deeper/six.mid");
}

void TstJukebox::percentageFollowsThePlayingTrack()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QVERIFY(frm->BarPosition->isVisible());
    QCOMPARE(frm->TpsDebut->text(), QString("0 %"));
    QCOMPARE(frm->TpsFin->text(), QString("100 %"));
    QCOMPARE(frm->TpsEnCours->text(), QString()); // until the first report finds it playing
    play(150);
    const QString expected = PercentCaption(frm->MMC->Position(), frm->MMC->Length(), QLocale());
    QCOMPARE(frm->TpsEnCours->text(), expected);
    QCOMPARE(frm->BarPosition->value(), BarValue(frm->MMC->Position(), frm->MMC->Length()));

    // A new track resets the bar at once, while the percentage waits for its first report.
    QTest::mouseClick(frm->Cmd[3], Qt::LeftButton);
    QCOMPARE(frm->BarPosition->value(), 0.0);
    QCOMPARE(frm->TpsEnCours->text(), expected);
}

void TstJukebox::focusAfterEachActionKeepsSpaceFromQuit_data()
{
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QList<int>>("clicks"); // buttons clicked with the mouse, in order
    QTest::addColumn<bool>("tracksGoBad");  // then every track becomes unplayable
    QTest::addColumn<QString>("focus");

    QTest::newRow("Start") << QByteArray() << QList<int>{0} << false << "Cmd(1)";
    QTest::newRow("Stop") << QByteArray() << QList<int>{0, 1} << false << "Cmd(0)";
    QTest::newRow(">|") << QByteArray() << QList<int>{0, 3} << false << "Cmd(3)";
    QTest::newRow(">>") << QByteArray() << QList<int>{0, 4} << false << "Cmd(4)";
    QTest::newRow("|<") << QByteArray() << QList<int>{0, 5} << false << "Cmd(5)";
    QTest::newRow("Start with nothing to play")
        << QByteArray("/C-empty") << QList<int>{0} << false << "Cmd(0)";
    QTest::newRow("stopped by itself while >| has the focus")
        << QByteArray() << QList<int>{0, 3} << true << "Cmd(0)";
}

// After each action the focus is on a button that Space may press; Space goes on starting,
// stopping or skipping, and only a Tab brings it to "Quit".
void TstJukebox::focusAfterEachActionKeepsSpaceFromQuit()
{
    QFETCH(QByteArray, shown);
    QFETCH(QList<int>, clicks);
    QFETCH(bool, tracksGoBad);
    QFETCH(QString, focus);

    QApplication::setActiveWindow(frm);
    QVERIFY(QTest::qWaitForWindowActive(frm));
    QSignalSpy ended(frm, &FrmMain::programEnded);
    frm->dirList->setPath(root + shown);
    for (int i : clicks) {
        QTest::mouseClick(frm->Cmd[i], Qt::LeftButton);
        play(50);
    }
    if (tracksGoBad) {
        for (const char* name :
             {"A/one.mid", "A/two.kar", "A/THREE.MID", "B/four.mid", "B/five five.mid"}) {
            QVERIFY(tree->file(name, "garbage, not a MIDI file"));
        }
        play(3000);
        QVERIFY(idle());
    }
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);

    for (int press = 0; press < 4; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        play(50);
        QVERIFY(QApplication::focusWidget() != frm->Cmd[2]);
        QCOMPARE(ended.count(), 0);
    }
    while (QApplication::focusWidget() != frm->Cmd[2]) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QTest::keyClick(frm->Cmd[2], Qt::Key_Space);
    QCOMPARE(ended.count(), 1);
}

void TstJukebox::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("clicked"); // the button expected to be clicked, -1 none

    for (int i = 0; i < 6; ++i) {
        const QString name = QString("Cmd(%1)").arg(i);
        QTest::newRow(qPrintable(name + " Return")) << name << int(Qt::Key_Return) << i;
        QTest::newRow(qPrintable(name + " keypad Enter")) << name << int(Qt::Key_Enter) << i;
    }
    // No default button: elsewhere Enter clicks nothing.
    QTest::newRow("file list, Return") << "filList" << int(Qt::Key_Return) << -1;
    QTest::newRow("drive list, keypad Enter") << "drvList" << int(Qt::Key_Enter) << -1;
}

void TstJukebox::enterPressesTheFocusedButton()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, clicked);

    QApplication::setActiveWindow(frm);
    QVERIFY(QTest::qWaitForWindowActive(frm));
    if (clicked != 0) {
        QTest::mouseClick(frm->Cmd[0], Qt::LeftButton); // running: every button enabled
    }
    QWidget* target = frm->findChild<QWidget*>(focus);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (QPushButton* b : frm->Cmd) {
        spies.push_back(std::make_unique<QSignalSpy>(b, &QPushButton::clicked));
    }

    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(spies[size_t(i)]->count(), i == clicked ? 1 : 0);
    }
    if (clicked == 0) {
        QVERIFY(!idle()); // and the action ran
    } else if (clicked == 1) {
        QVERIFY(idle());
    }
}

void TstJukebox::quitStopsAndEndsTheProgram()
{
    QSignalSpy ended(frm, &FrmMain::programEnded);
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    play(50);
    QTest::mouseClick(frm->Cmd[2], Qt::LeftButton);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    QVERIFY(!frm->isVisible());
}

// A big track is read while the window goes on: the reports that come meanwhile do not pass
// it over, ">>" moves its start on, and it plays once read.
void TstJukebox::bigTrackPlaysOnceRead()
{
    MidiWriter w(0, 960);
    w.track().noteOn(0, 0, 60, 100);
    for (int i = 0; i < 1500000; ++i) // 4.5 MB
        w.raw(1, {uint8_t(61 + i % 2), 1});
    QVERIFY(tree->file("B/deeper/six.mid", w.endOfTrack().bytes()));
    frm->dirList->setPath(root + "/B");
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->MMC->Length(), 0); // still being read
    play(500);
    QTest::mouseClick(frm->Cmd[4], Qt::LeftButton); // ">>": from 100 ms on, once read
    QTRY_VERIFY_WITH_TIMEOUT(frm->MMC->Length() > 0, 30000);
    play(100);
    QCOMPARE(jukebox->choices.size(), 1);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
    QCOMPARE(frm->MMC->Position(), 200);
}

// A SoundFont changed on disk after it loaded is read no more: tracks whose instruments are not
// in memory cannot sound. Each is let go as a file that cannot be opened, and a round of them
// stops the jukebox with "No music", with one warning in all, rather than "Playing" in silence.
void TstJukebox::soundFontChangedOnDiskStopsWhatCannotSound()
{
    const QString small = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
    if (!QFile::exists(small))
        QSKIP("no TimGM6mb SoundFont (timgm6mb-soundfont)");
    const QString font = QFile::decodeName(root) + "/font.sf2";
    QVERIFY(QFile::copy(small, font));
    auto song = [](std::initializer_list<uint8_t> programs) {
        MidiWriter w;
        w.track();
        for (uint8_t p : programs)
            w.program(0, 0, p).noteOn(0, 0, 60, 100).noteOff(240, 0, 60);
        return w.endOfTrack().bytes();
    };
    QVERIFY(tree->file("before/A/strings.mid", song({40})));
    for (const char* name : {"after/D/one.mid", "after/D/two.mid", "after/E/three.mid"})
        QVERIFY(tree->file(name, song({20, 70, 105})));
    jukebox.reset();
    jukebox = std::make_unique<Jukebox>(FrmMainOptions::manualClock(font));
    frm = &jukebox->window();
    QVERIFY(frm->MMC->waitUntilReady(60000));
    QVERIFY(frm->MMC->hasSoundFont());

    frm->dirList->setPath(root + "/before");
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    play(200);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton);

    // Written over in place, as `dd conv=notrunc` does.
    QTest::qWait(20); // past the granularity of the file's times
    QFile f(font);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(f.size() / 2));
    QVERIFY(f.write(QByteArray(4096, '\x55')) == 4096);
    f.close();

    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
            warnings += type == QtWarningMsg;
        });
    frm->dirList->setPath(root + "/after");
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(frm->playList.TrackCount, qint16(3));
    play(3000);
    qInstallMessageHandler(previous);
    QVERIFY(idle());
    QCOMPARE(frm->LblName->text(), QString("No music"));
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    QCOMPARE(jukebox->choices.size(), 4); // the one before, then each of the three once
    QCOMPARE(warnings, 1);
}

QTEST_MAIN(TstJukebox)
#include "tst_jukebox.moc"
