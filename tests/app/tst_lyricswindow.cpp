// The lyrics window as a person meets it: opened from the main window, following the song on
// the test clock, remembered between runs, read by a screen reader.
#include "conformance.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "karaokewriter.h"
#include "lyrics.h"
#include "lyricsview.h"
#include "lyricswindow.h"
#include "mediacontrols.h"
#include "midiwriter.h"
#include "mmc.h"
#include "sessionbus.h"
#include "temptree.h"
#include "trackwords.h"
#include "xdesktop.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QMenu>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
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

// One line of 600 syllables, 10 ms apart, with no break: many screen lines in a narrow window.
QByteArray longLine()
{
    KaraokeWriter k(KaraokeWriter::LyricEvents, 8 * KaraokeWriter::TicksPerSecond);
    for (uint32_t i = 0; i < 600; ++i)
        k.text(i * 2, i % 2 ? "la " : "lo");
    return k.bytes();
}

// A key pressed and released in a window, as the window system delivers it: to the shortcuts,
// then to the widget with the focus.
void press(QWidget* window, int key, int modifiers = Qt::NoModifier)
{
    QTest::sendKeyEvent(QTest::Click, window->windowHandle(), Qt::Key(key), QString(),
                        Qt::KeyboardModifiers(modifiers));
}

// The parts of a widget painted, each paint one rectangle.
class PaintLog : public QObject
{
public:
    explicit PaintLog(QWidget* widget) { widget->installEventFilter(this); }
    QList<QRect> painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted << static_cast<QPaintEvent*>(event)->region().boundingRect();
        return false;
    }
};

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
    void evenLoudnessFromEitherMenu_data();
    void evenLoudnessFromEitherMenu();
    void closingItNeverEndsTheProgram();
    void closingTheMainWindowClosesBoth();
    void remembersOpenSizeAndPlace();
    void highlightFollowsTheSound_data();
    void highlightFollowsTheSound();
    void currentLineScrollsIntoView();
    void noLyricsAndTheLastWordsAfterStop();
    void screenReaderReadsWordsAndCurrentLine();
    void conformanceKaraokeFileShowsItsWords();
    void aLongLineRepaintsOnlyWhatChanges();
    void theKeysScrollTheWords_data();
    void theKeysScrollTheWords();
    void closingItFromInsideGivesTheFocusBack_data();
    void closingItFromInsideGivesTheFocusBack();
    void pauseFromTheKeyboard_data();
    void pauseFromTheKeyboard();
    void mediaKeysStopAndNext();
    void onADesktopTheKeysReachTheRightWindow();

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
    QVERIFY(tree.file("long/A/line.kar", longLine()));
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
    QCOMPARE(offered, (QStringList{"Show lyrics", "Even loudness"}));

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

void TstLyricsWindow::evenLoudnessFromEitherMenu_data()
{
    QTest::addColumn<bool>("inLyrics");
    QTest::newRow("main window") << false;
    QTest::newRow("lyrics window") << true;
}

// The entry turns the device's even loudness off and on again, and the choice is remembered.
void TstLyricsWindow::evenLoudnessFromEitherMenu()
{
    QFETCH(bool, inLyrics);
    QVERIFY(settingsDir.isValid());
    QSettings settings(settingsDir.filePath("loudness.conf"), QSettings::IniFormat);
    build(&settings);
    QVERIFY(frm->MMC->evenLoudness());
    if (inLyrics) {
        lyrics->toggle();
        QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    }
    QWindow* window = inLyrics ? lyrics->windowHandle() : frm->windowHandle();
    const auto choose = [&](bool expected) {
        bool checked = !expected;
        QTimer::singleShot(0, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* a : menu->actions())
                if (a->text() == QStringLiteral("Even loudness")) {
                    checked = a->isChecked();
                    a->trigger();
                }
            menu->close();
        });
        QTest::mouseClick(window, Qt::RightButton, {}, QPoint(4, 4));
        QTRY_COMPARE(frm->MMC->evenLoudness(), !expected);
        QCOMPARE(checked, expected);
        QCOMPARE(settings.value("sound/evenloudness").toBool(), !expected);
    };
    choose(true);
    choose(false);
    build(); // the window goes before its settings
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

// A new syllable within a screen line repaints that screen line, not the view, and what is on
// screen then is what a whole repaint draws.
void TstLyricsWindow::aLongLineRepaintsOnlyWhatChanges()
{
    lyrics->resize(240, 200);
    lyrics->toggle();
    QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    startWith("long");
    LyricsView* view = lyrics->view();
    play(1500);
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    QCoreApplication::processEvents();
    QVERIFY(view->scrollOffset() > 0); // the line fills more than the view

    const qreal screenLine = QFontMetricsF(view->font()).lineSpacing();
    PaintLog log(view);
    int within = 0; // steps that stayed within one screen line
    for (int step = 0; step < 20; ++step) {
        const qreal target = view->targetOffset();
        const int sung = view->sung();
        log.painted.clear();
        play(50); // the device's next report
        QVERIFY(view->sung() > sung);
        QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
        QCoreApplication::processEvents();
        QVERIFY(!log.painted.isEmpty());
        if (view->targetOffset() != target)
            continue;
        ++within;
        for (const QRect& r : std::as_const(log.painted))
            QVERIFY2(r.height() < 2 * screenLine, qPrintable(QString::number(r.height())));
    }
    QVERIFY(within > 0);

    QScreen* screen = lyrics->screen();
    const QImage shown = screen->grabWindow(lyrics->winId()).toImage();
    QVERIFY(!shown.isNull());
    view->repaint();
    QCOMPARE(screen->grabWindow(lyrics->winId()).toImage(), shown);
}

void TstLyricsWindow::theKeysScrollTheWords_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("to"); // where the view goes from where it was
    QTest::newRow("down") << int(Qt::Key_Down) << "line below";
    QTest::newRow("up") << int(Qt::Key_Up) << "line above";
    QTest::newRow("page down") << int(Qt::Key_PageDown) << "page below";
    QTest::newRow("page up") << int(Qt::Key_PageUp) << "page above";
    QTest::newRow("home") << int(Qt::Key_Home) << "top";
    QTest::newRow("end") << int(Qt::Key_End) << "bottom";
}

void TstLyricsWindow::theKeysScrollTheWords()
{
    QFETCH(int, key);
    QFETCH(QString, to);
    lyrics->resize(240, 200);
    lyrics->toggle();
    startWith("long");
    play(3000); // the middle of the line
    LyricsView* view = lyrics->view();
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    QCOMPARE(QApplication::focusWidget(), view);

    const qreal from = view->scrollOffset();
    const qreal line = QFontMetricsF(view->font()).lineSpacing();
    const qreal page = view->height() - line;
    press(lyrics.get(), key);
    const qreal at = view->scrollOffset();
    if (to == "line below")
        QCOMPARE(at, from + line);
    else if (to == "line above")
        QCOMPARE(at, from - line);
    else if (to == "page below")
        QCOMPARE(at, from + page);
    else if (to == "page above")
        QCOMPARE(at, from - page);
    else if (to == "top")
        QCOMPARE(at, 0.0);
    if (to == "bottom") {
        QVERIFY(at > from);
        press(lyrics.get(), Qt::Key_Down);
        QCOMPARE(view->scrollOffset(), at); // no further
    }
    // The next line of the song brings the view back to it.
    play(200);
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
}

void TstLyricsWindow::closingItFromInsideGivesTheFocusBack_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
    QTest::newRow("Ctrl+L") << int(Qt::Key_L) << int(Qt::ControlModifier);
}

void TstLyricsWindow::closingItFromInsideGivesTheFocusBack()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    frm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    QCOMPARE(QApplication::focusWidget(), frm->Cmd[0]);
    QTest::keyClick(frm.get(), Qt::Key_L, Qt::ControlModifier);
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    QCOMPARE(QApplication::focusWidget(), lyrics->view());

    press(lyrics.get(), key, modifiers);
    QVERIFY(!lyrics->isVisible());
    QTRY_COMPARE(QApplication::activeWindow(), frm.get());
    QCOMPARE(QApplication::focusWidget(), frm->Cmd[0]);
}

void TstLyricsWindow::pauseFromTheKeyboard_data()
{
    QTest::addColumn<bool>("inLyrics"); // the window the keys are pressed in
    QTest::addColumn<int>("pauseKey");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("resumeKey");
    const int ctrl = int(Qt::ControlModifier);
    for (const bool inLyrics : {false, true}) {
        const char* where = inLyrics ? "lyrics window" : "main window";
        QTest::addRow("Pause, %s", where)
            << inLyrics << int(Qt::Key_Pause) << 0 << int(Qt::Key_Pause);
        QTest::addRow("Ctrl+P, %s", where) << inLyrics << int(Qt::Key_P) << ctrl << int(Qt::Key_P);
        QTest::addRow("Play/Pause key, %s", where) << inLyrics << int(Qt::Key_MediaTogglePlayPause)
                                                   << 0 << int(Qt::Key_MediaTogglePlayPause);
        QTest::addRow("Pause and Play keys, %s", where)
            << inLyrics << int(Qt::Key_MediaPause) << 0 << int(Qt::Key_MediaPlay);
    }
}

void TstLyricsWindow::pauseFromTheKeyboard()
{
    QFETCH(bool, inLyrics);
    QFETCH(int, pauseKey);
    QFETCH(int, modifiers);
    QFETCH(int, resumeKey);
    const QDBusConnection none =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none");
    MediaControls keys(*frm, none);
    keys.addKeys(frm.get());
    keys.addKeys(lyrics.get());
    lyrics->toggle();
    startWith("words");
    play(600);
    QWidget* window = inLyrics ? static_cast<QWidget*>(lyrics.get()) : frm.get();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    const QWidget* focus = QApplication::focusWidget();

    press(window, pauseKey, modifiers);
    QVERIFY(frm->transport().paused());
    const qint32 held = frm->MMC->Position();
    play(500);
    QCOMPARE(frm->MMC->Position(), held);
    // Said in the lyrics window, to the eye and to a screen reader; the main window looks the same.
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics \u2014 Paused"));
    QVERIFY(lyrics->view()->paused());
    QAccessibleInterface* words = QAccessible::queryAccessibleInterface(lyrics->view());
    QCOMPARE(words->text(QAccessible::Name), QStringLiteral("Lyrics \u2014 Paused"));
    QCOMPARE(frm->windowTitle(), QStringLiteral("Quavorin"));
    QCOMPARE(QApplication::focusWidget(), focus);
    QVERIFY(frm->Cmd[1]->isEnabled());

    press(window, resumeKey, modifiers);
    QVERIFY(!frm->transport().paused());
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics"));
    QCOMPARE(words->text(QAccessible::Name), QStringLiteral("Lyrics"));
    play(500);
    QCOMPARE(frm->MMC->Position(), held + 500);
    QCOMPARE(lyrics->view()->lyrics()->syllableText(lyrics->view()->sung()),
             QStringLiteral("c'est "));
}

void TstLyricsWindow::mediaKeysStopAndNext()
{
    const QDBusConnection none =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none");
    MediaControls keys(*frm, none);
    keys.addKeys(frm.get());
    keys.addKeys(lyrics.get());
    frm->dirList->setPath(tree.path("words"));
    lyrics->toggle();
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    // Idle, Play starts the jukebox as "Start" does.
    press(lyrics.get(), Qt::Key_MediaPlay);
    QVERIFY(frm->transport().running());
    play(600);
    press(lyrics.get(), Qt::Key_MediaPause);
    QVERIFY(frm->transport().paused());
    press(lyrics.get(), Qt::Key_MediaNext);
    QVERIFY(!frm->transport().paused());
    QCOMPARE(frm->MMC->Position(), 0);
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics"));
    press(lyrics.get(), Qt::Key_MediaStop);
    QVERIFY(!frm->transport().running());
}

// The program itself on a desktop with a window manager, its Lyrics window open when it last
// ended. The window manager gives the focus to the windows; the keys are real key presses.
void TstLyricsWindow::onADesktopTheKeysReachTheRightWindow()
{
    XDesktop desktop;
    QString why;
    QVERIFY2(desktop.start(&why), qPrintable(why));
    QTemporaryDir home;
    PrivateSessionBus bus;
    QVERIFY2(bus.start(home.path(), &why), qPrintable(why));
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "desktop client");
    QVERIFY(client.isConnected());
    QDir(home.path()).mkpath("config/quavorin");
    QFile conf(home.filePath("config/quavorin/quavorin.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[lyrics]\nopen=true\n");
    conf.close();

    QProcess program;
    QProcessEnvironment env = desktop.environment();
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QUAVORIN_PROGRAM, {QFile::decodeName(tree.path("words"))});
    QVERIFY(program.waitForStarted());
    const struct Stop
    {
        QProcess& p;
        ~Stop() { stopProcess(p); } // also when a check fails
    } stop{program};
    const auto status = [&] {
        QDBusMessage get =
            QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                           "org.freedesktop.DBus.Properties", "Get");
        get << "org.mpris.MediaPlayer2.Player"
            << "PlaybackStatus";
        const QDBusReply<QVariant> reply = client.call(get);
        return reply.isValid() ? reply.value().toString() : reply.error().message();
    };

    // Both windows on screen: the main one is active, its focus on "Start".
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.window("^Quavorin$").isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.window("^Lyrics").isEmpty(), 20000);
    QCOMPARE(desktop.activeTitle(), QStringLiteral("Quavorin"));
    desktop.key("space");
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Playing"), 10000);

    // Paused and resumed with Ctrl+P, and with the media keys; the Lyrics window says so.
    desktop.key("ctrl+p");
    QTRY_COMPARE(status(), QStringLiteral("Paused"));
    QTRY_VERIFY(!desktop.window("^Lyrics \u2014 Paused").isEmpty());
    desktop.key("XF86AudioPlay");
    QTRY_COMPARE(status(), QStringLiteral("Playing"));
    QVERIFY(desktop.window("^Lyrics \u2014 Paused").isEmpty());

    // In the Lyrics window Ctrl+L and Escape close it, and the main window is active again.
    const auto activateLyrics = [&] {
        desktop.run("xdotool", {"windowactivate", "--sync", desktop.window("^Lyrics")});
        return desktop.activeTitle().startsWith(QStringLiteral("Lyrics"));
    };
    for (const char* key : {"ctrl+l", "Escape"}) {
        QVERIFY(activateLyrics());
        desktop.key("XF86AudioPause");
        QTRY_COMPARE(status(), QStringLiteral("Paused"));
        desktop.key("XF86AudioPlay");
        QTRY_COMPARE(status(), QStringLiteral("Playing"));
        desktop.key(key);
        QTRY_VERIFY2(desktop.window("^Lyrics").isEmpty(), key);
        QTRY_COMPARE(desktop.activeTitle(), QStringLiteral("Quavorin"));
        desktop.key("ctrl+l"); // open again from the main window
        QTRY_VERIFY(!desktop.window("^Lyrics").isEmpty());
    }

    client.call(QDBusMessage::createMethodCall(
        MediaControls::ServiceName, MediaControls::ObjectPath, "org.mpris.MediaPlayer2", "Quit"));
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
}

QTEST_MAIN(TstLyricsWindow)
#include "tst_lyricswindow.moc"
