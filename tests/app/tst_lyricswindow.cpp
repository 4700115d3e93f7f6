// The lyrics window as a person meets it: opened from the main window, following the song on
// the test clock, remembered between runs, read by a screen reader.
#include "conformance.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "karaokewriter.h"
#include "lyrics.h"
#include "lyricsview.h"
#include "lyricswindow.h"
#include "midiwriter.h"
#include "mmc.h"
#include "temptree.h"
#include "trackwords.h"

#include <QAccessible>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Four syllables on two lines, in Windows-1252, half a second apart.
QByteArray song()
{
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 4 * KaraokeWriter::TicksPerSecond);
    k.header("@KMIDI KARAOKE FILE").header("@TL'\xe9t\xe9");
    k.text(0, "\\D\xe9").text(96, "j\xe0 ").text(192, "/c'est ").text(288, "fini");
    return k.bytes();
}

} // namespace

class TstLyricsWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void ctrlLOpensAndClosesIt();
    void contextMenuOnTheBackgroundOnly();
    void closingItNeverEndsTheProgram();
    void closingTheMainWindowClosesBoth();
    void remembersOpenSizeAndPlace();
    void highlightFollowsTheSound_data();
    void highlightFollowsTheSound();
    void currentLineScrollsIntoView();
    void noLyricsAndTheLastWordsAfterStop();
    void screenReaderReadsWordsAndCurrentLine();
    void conformanceKaraokeFileShowsItsWords();

private:
    void build(QSettings* settings = nullptr);
    void startWith(const char* folder);
    void play(int ms);

    TempTree tree;
    QTemporaryDir settingsDir;
    std::unique_ptr<FrmMain> frm;
    std::unique_ptr<TrackWords> words;
    std::unique_ptr<LyricsWindow> lyrics;
};

void TstLyricsWindow::initTestCase()
{
    // As a screen reader would have it: on before any window exists.
    QAccessible::setActive(true);
    QVERIFY(tree.isValid());
    QVERIFY(tree.file("words/A/song.kar", song()));
    QVERIFY(tree.file("plain/A/tune.mid", MidiWriter::oneNote(500)));
}

void TstLyricsWindow::init()
{
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    build();
}

void TstLyricsWindow::build(QSettings* settings)
{
    lyrics.reset();
    words = std::make_unique<TrackWords>(*frm->MMC);
    lyrics = std::make_unique<LyricsWindow>(*frm, *words, settings);
}

void TstLyricsWindow::cleanup()
{
    lyrics.reset();
    words.reset();
    frm.reset();
}

void TstLyricsWindow::startWith(const char* folder)
{
    frm->dirList->setPath(tree.path(folder));
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QVERIFY(frm->Cmd[1]->isEnabled());
    QCoreApplication::processEvents(); // the words are read once the track has started
}

// The test clock in steps of 10 ms; the device reports every 50 ms.
void TstLyricsWindow::play(int ms)
{
    for (int done = 0; done < ms; done += 10)
        frm->MMC->advance(frm->MMC->sampleRate() / 100);
}

void TstLyricsWindow::ctrlLOpensAndClosesIt()
{
    frm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    QWidget* focus = QApplication::focusWidget();
    QCOMPARE(focus, frm->Cmd[0]);
    const QRect place = frm->geometry();

    QTest::keyClick(frm.get(), Qt::Key_L, Qt::ControlModifier);
    QVERIFY(lyrics->isVisible());
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics"));
    QVERIFY(lyrics->isWindow());
    // The main window is as it was: same place, and its focus where it was.
    QCOMPARE(frm->geometry(), place);
    QCOMPARE(frm->focusWidget(), focus);
    QCOMPARE(frm->Cmd[0]->nextInFocusChain(), frm->Cmd[1]);

    QTest::keyClick(frm.get(), Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!lyrics->isVisible());
    QVERIFY(frm->isVisible());

    // In the lyrics window itself the same key closes it.
    lyrics->toggle();
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    QTest::keyClick(lyrics.get(), Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!lyrics->isVisible());
}

void TstLyricsWindow::contextMenuOnTheBackgroundOnly()
{
    QVERIFY(QTest::qWaitForWindowExposed(frm.get()));
    QStringList offered;
    const auto takeMenu = [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction* a : menu->actions())
            offered << a->text();
        menu->actions().constFirst()->trigger();
        menu->close();
    };

    // A right click on the mosaic.
    QTimer::singleShot(0, this, takeMenu);
    QTest::mouseClick(frm->windowHandle(), Qt::RightButton, {}, QPoint(4, 4));
    QTRY_VERIFY(lyrics->isVisible());
    QCOMPARE(offered, QStringList{"Show lyrics"});

    // On a list or a button there is no such menu.
    offered.clear();
    for (QWidget* w : {static_cast<QWidget*>(frm->dirList), static_cast<QWidget*>(frm->Cmd[0])}) {
        QTimer::singleShot(0, this, takeMenu);
        QTest::mouseClick(frm->windowHandle(), Qt::RightButton, {}, w->geometry().center());
        QCoreApplication::processEvents();
        QVERIFY(offered.isEmpty());
        QVERIFY(lyrics->isVisible());
    }
}

void TstLyricsWindow::closingItNeverEndsTheProgram()
{
    lyrics->toggle();
    QVERIFY(lyrics->isVisible());
    // The main window minimised: the lyrics window is the only one on screen.
    frm->showMinimized();
    QVERIFY(lyrics->windowHandle()->close()); // as its close box does
    QVERIFY(!lyrics->isVisible());
    QVERIFY(!frm->isHidden());
    // Qt ends the program when the last window that counts closes; this one does not count.
    QVERIFY(!lyrics->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(frm->testAttribute(Qt::WA_QuitOnClose));
}

void TstLyricsWindow::closingTheMainWindowClosesBoth()
{
    lyrics->toggle();
    QVERIFY(frm->windowHandle()->close()); // as the close box does
    QVERIFY(!lyrics->isVisible());
    QVERIFY(!frm->isVisible());
}

void TstLyricsWindow::remembersOpenSizeAndPlace()
{
    QVERIFY(settingsDir.isValid());
    QSettings settings(settingsDir.filePath("quavorin.conf"), QSettings::IniFormat);
    build(&settings);
    lyrics->restore();
    QVERIFY(!lyrics->isVisible()); // the first run: closed

    lyrics->toggle();
    lyrics->resize(300, 222);
    lyrics->move(40, 30);
    const QRect place = lyrics->geometry();
    // The program ends with the window open: the next run opens it where it was.
    frm->close();
    build(&settings);
    lyrics->restore();
    QVERIFY(lyrics->isVisible());
    QCOMPARE(lyrics->size(), place.size());
    QCOMPARE(lyrics->geometry(), place);

    // Closed by the user, it stays closed next time.
    QVERIFY(lyrics->close());
    build(&settings);
    lyrics->restore();
    QVERIFY(!lyrics->isVisible());
}

void TstLyricsWindow::highlightFollowsTheSound_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("sung");
    QTest::addColumn<QString>("line");
    QTest::newRow("at the start") << 0 << "Dé"
                                  << "Déjà";
    QTest::newRow("just before the second") << 450 << "Dé"
                                            << "Déjà";
    QTest::newRow("on the second") << 500 << "jà "
                                   << "Déjà";
    QTest::newRow("the next line") << 1000 << "c'est "
                                   << "c'est fini";
    QTest::newRow("the last") << 1950 << "fini"
                              << "c'est fini";
    QTest::newRow("near the end") << 3950 << "fini"
                                  << "c'est fini";
}

void TstLyricsWindow::highlightFollowsTheSound()
{
    QFETCH(int, ms);
    QFETCH(QString, sung);
    QFETCH(QString, line);
    lyrics->toggle();
    startWith("words");
    play(ms);
    const LyricsView* view = lyrics->view();
    QVERIFY(view->lyrics());
    QCOMPARE(view->lyrics()->syllableText(view->sung()), sung);
    QCOMPARE(view->currentLineText(), line);
}

void TstLyricsWindow::currentLineScrollsIntoView()
{
    lyrics->resize(200, 80); // room for about one line
    lyrics->toggle();
    startWith("words");
    play(1000);
    LyricsView* view = lyrics->view();
    QCOMPARE(view->currentLine(), 1);
    QVERIFY(view->targetOffset() > 0);
    // Smoothly: not there at once, but soon.
    QVERIFY(view->scrollOffset() < view->targetOffset());
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    QVERIFY(view->rect().contains(view->lineRect(1).toAlignedRect()));
}

void TstLyricsWindow::noLyricsAndTheLastWordsAfterStop()
{
    lyrics->toggle();
    LyricsView* view = lyrics->view();
    QCOMPARE(view->wordsText(), QStringLiteral("No lyrics"));

    startWith("words");
    play(600);
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton); // Stop
    QCoreApplication::processEvents();
    QCOMPARE(view->lyrics()->syllableText(view->sung()), QStringLiteral("jà "));
    QCOMPARE(view->wordsText(), QStringLiteral("L'été\n\nDéjà\nc'est fini"));

    startWith("plain");
    QCOMPARE(view->wordsText(), QStringLiteral("No lyrics"));
}

void TstLyricsWindow::screenReaderReadsWordsAndCurrentLine()
{
    lyrics->toggle();
    startWith("words");
    play(1000);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(lyrics->view());
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Lyrics"));
    QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("L'été\n\nDéjà\nc'est fini"));
    QCOMPARE(iface->childCount(), 1);
    QAccessibleInterface* line = iface->child(0);
    QVERIFY(line);
    QCOMPARE(line->text(QAccessible::Name), QStringLiteral("Current line"));
    QCOMPARE(line->text(QAccessible::Value), QStringLiteral("c'est fini"));
    QCOMPARE(line->parent(), iface);
    QCOMPARE(iface->indexOfChild(line), 0);

    // Both as text, which is what the desktop's bridge hands on; the words line by line.
    QAccessibleTextInterface* words = iface->textInterface();
    QVERIFY(words);
    QCOMPARE(words->text(0, words->characterCount()), iface->text(QAccessible::Value));
    QVERIFY(line->textInterface());
    QCOMPARE(line->textInterface()->text(0, 100), QStringLiteral("c'est fini"));
    int start = 0;
    int end = 0;
    QCOMPARE(words->textAtOffset(8, QAccessible::LineBoundary, &start, &end), "Déjà\n");
    QCOMPARE(words->textBeforeOffset(8, QAccessible::LineBoundary, &start, &end), "\n");
    QCOMPARE(words->textAfterOffset(8, QAccessible::LineBoundary, &start, &end), "c'est fini");
    QCOMPARE(std::pair(start, end), std::pair(12, 22));
    QCOMPARE(words->textAfterOffset(12, QAccessible::LineBoundary, &start, &end), QString());
    QCOMPARE(words->textBeforeOffset(2, QAccessible::LineBoundary, &start, &end), QString());
}

void TstLyricsWindow::conformanceKaraokeFileShowsItsWords()
{
    if (skipConformance())
        QSKIP(conformanceMissing());
    QFile f(conformanceDir() + QStringLiteral("/test-karaoke-kar.mid"));
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
    QVERIFY(tree.file("conformance/A/test-karaoke-kar.mid", f.readAll()));
    lyrics->toggle();
    startWith("conformance");
    play(1000);
    const QString words = lyrics->view()->wordsText();
    QVERIFY2(
        words.startsWith(QStringLiteral("Mary Was A Little Lame\n\nMary was a little lame,\n")),
        qPrintable(words));
    QVERIFY(words.endsWith(QStringLiteral("\nA little lame was she!")));
    QCOMPARE(lyrics->view()->currentLineText(), QStringLiteral("Mary was a little lame,"));
}

QTEST_MAIN(TstLyricsWindow)
#include "tst_lyricswindow.moc"
