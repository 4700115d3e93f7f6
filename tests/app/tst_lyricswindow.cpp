// The lyrics window as a person meets it: opened from the main window, following the song on
// the test clock, remembered between runs, read by a screen reader.
#include "conformance.h"
#include "desktopsession.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "karaokewriter.h"
#include "lyrics.h"
#include "lyricsview.h"
#include "lyricswindow.h"
#include "mediacontrols.h"
#include "midiwriter.h"
#include "mmc.h"
#include "readahead.h"
#include "singercontrols.h"
#include "smf.h"
#include "temptree.h"
#include "trackwords.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QMenu>
#include <QPaintEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

// Four syllables on two lines, in Windows-1252, half a second apart.
QByteArray song()
{
    // Half a second is 96 ticks, since highlightFollowsTheSound finds the second syllable at 500
    // ms. The four syllables so begin at 0, 500, 1000 and 1500 ms, and the last one has until 4 s
    // before the song ends.
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 4 * KaraokeWriter::TicksPerSecond);
    k.header("@KMIDI KARAOKE FILE").header("@TL'\xe9t\xe9");
    k.text(0, "\\D\xe9").text(96, "j\xe0 ").text(192, "/c'est ").text(288, "fini");
    return k.bytes();
}

// One line of 600 syllables, 10 ms apart, with no break: many screen lines in a narrow window.
QByteArray longLine()
{
    KaraokeWriter k(KaraokeWriter::LyricEvents, 8 * KaraokeWriter::TicksPerSecond);
    // Two ticks are a little over 10 ms, so the 600 syllables take about 6.25 s and fit in the 8 s
    // given to the file. The odd ones end in a space, which leaves a place to wrap after each
    // "lola ".
    for (uint32_t i = 0; i < 600; ++i)
        k.text(i * 2, i % 2 ? "la " : "lo");
    return k.bytes();
}

// Words as a singer meets them: a long intro, lines three seconds apart, then a quick run of
// lines, a long solo and a last line. Two syllables where a line has a dash.
constexpr int64_t SingerLines[] = {4000,  7000,  10000, 13000, 16000, 17000,
                                   17400, 17800, 18200, 18600, 25000};
// Each word here is a line of its own, cut into syllables at the dash. The first syllable falls on
// the line's time in SingerLines and the next 300 ms later: "Ma" at 4000 ms, "ry" at 4300 ms.
QByteArray singer()
{
    // One word for each time in SingerLines, in the same order: the loop below runs over the words
    // and uses its index in that table, and the tests take the table's size as the number of
    // lines.
    const char* words[] = {"Ma-ry",  "had", "a",     "lit-tle", "lamb", "its",
                           "fleece", "was", "white", "as",      "snow"};
    // Multiplied before it is divided, and rounded down to a whole tick, so a syllable can come a
    // few milliseconds before its time in the table but not after it. With 192 ticks to the
    // second, 17400 ms is 3340.8 ticks and becomes 3340.
    const auto tick = [](int64_t ms) {
        return uint32_t(ms * KaraokeWriter::TicksPerSecond / 1000);
    };
    KaraokeWriter k(KaraokeWriter::LyricEvents, 27 * KaraokeWriter::TicksPerSecond);
    for (size_t i = 0; i < std::size(words); ++i) {
        const QList<QByteArray> parts = QByteArray(words[i]).split('-');
        for (qsizetype p = 0; p < parts.size(); ++p) {
            // In this form a carriage return ends a line, so only the last part of a word carries
            // it. With one after "Ma" as well, "ry" would stand on a line of its own.
            const QByteArray text = parts[p] + (p + 1 == parts.size() ? "\r" : "");
            k.text(tick(SingerLines[i] + 300 * p), text.toStdString());
        }
    }
    return k.bytes();
}

// One line of the given syllables, at the start of the song.
QByteArray oneLine(const QStringList& syllables)
{
    // The syllables are one tick apart, just enough to keep them in order. With no line break
    // among them they stay one line of the song, so a break on the screen can come only from
    // wrapping.
    KaraokeWriter k(KaraokeWriter::LyricEvents);
    for (qsizetype i = 0; i < syllables.size(); ++i)
        k.text(uint32_t(i), syllables[i].toStdString());
    return k.bytes();
}

// Forty lines of one to eleven syllables, a paragraph every seventh line and a long gap before
// the thirtieth: lines of one screen line and of several, with and without room above them.
std::shared_ptr<const Lyrics> manyLines()
{
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 80 * KaraokeWriter::TicksPerSecond);
    k.header("@TMany lines");
    uint32_t tick = 0;
    for (int line = 0; line < 40; ++line) {
        if (line == 30)
            tick += 5 * KaraokeWriter::TicksPerSecond;
        for (int s = 0; s < line * 5 % 11 + 1; ++s, tick += 48) {
            const std::string start = s > 0 ? "" : line % 7 == 0 ? "\\" : "/";
            k.text(tick, start + (s % 2 ? "la " : "ti"));
        }
    }
    const QByteArray file = k.bytes();
    const auto* data = reinterpret_cast<const uint8_t*>(file.constData());
    const std::optional<smf::Song> parsed = smf::parse({data, size_t(file.size())});
    // A file that does not parse gives empty Lyrics here. The test that uses them checks for 40
    // lines before it indexes any, so it fails there and does not read past the end.
    return std::make_shared<const Lyrics>(parsed ? Lyrics::fromSong(*parsed) : Lyrics());
}

// The WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b)
{
    // The relative luminance: each channel is taken from its sRGB coding back to linear light,
    // then the three are weighted by how bright they look to the eye, green most and blue least.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour is put on top, so the order of the arguments does not matter. The result
    // runs from 1 for equal colours to 21 for black and white, (1 + 0.05) / (0 + 0.05).
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A key pressed and released in a window, as the window system delivers it: to the shortcuts,
// then to the widget with the focus.
void press(QWidget* window, int key, int modifiers = Qt::NoModifier)
{
    // A widget has no window handle before its native window exists, so the window must have been
    // shown first. The key and the modifiers come as plain int because the data tables hold them
    // that way.
    QTest::sendKeyEvent(QTest::Click, window->windowHandle(), Qt::Key(key), QString(),
                        Qt::KeyboardModifiers(modifiers));
}

// The parts of a widget painted, each paint one rectangle.
class PaintLog : public QObject
{
public:
    // Qt takes an event filter off when the filter object is destroyed, so a log can be a local
    // variable of a test and end before the widget it watches.
    explicit PaintLog(QWidget* widget) { widget->installEventFilter(this); }
    QList<QRect> painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The bounding rectangle covers the whole painted region: two small patches far apart in
        // one paint count as one tall rectangle. A height check on it therefore also catches a
        // paint that touches distant lines.
        if (event->type() == QEvent::Paint)
            painted << static_cast<QPaintEvent*>(event)->region().boundingRect();
        // False passes the event on, so the widget still paints. With true the paint would be
        // swallowed and the screen would keep its old content.
        return false;
    }
};

} // namespace

// Qt Test runs init() before and cleanup() after each test function, once for each row of its
// data, so each row starts with new windows. The song files and the settings directory belong to
// the object and are shared by the tests, which is why tests with settings name a file of their
// own. The usual path is to open the window, startWith() a folder, play() some milliseconds and
// then look at the view.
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
    void textSizeFromTheKeysAndTheWheel_data();
    void textSizeFromTheKeysAndTheWheel();
    void linesAhead_data();
    void linesAhead();
    void everyLineShownASecondAhead_data();
    void everyLineShownASecondAhead();
    void countInAfterALongGap_data();
    void countInAfterALongGap();
    void wrapsAtAWordNeverInASyllable_data();
    void wrapsAtAWordNeverInASyllable();
    void linesLaidOutWhenNeededLandInPlace_data();
    void linesLaidOutWhenNeededLandInPlace();
    void themesAreReadable_data();
    void themesAreReadable();
    void choicesRememberedInANewWindow();
    void madeOnFirstOpenWithItsChoices();
    void choicesFromDamagedSettings_data();
    void choicesFromDamagedSettings();
    void fullScreenAndEscape();

private:
    void build(QSettings* settings = nullptr);
    void startWith(const char* folder);
    void play(int ms);
    QStringList chooseFromMenu(const QString& entry);

    TempTree tree;
    QTemporaryDir settingsDir;
    // In the order they are built: words is made from the main window's MMC, lyrics from the main
    // window and words. Members are destroyed in reverse, so each goes before what it refers to.
    std::unique_ptr<FrmMain> frm;
    std::unique_ptr<TrackWords> words;
    std::unique_ptr<LyricsWindow> lyrics;
};

void TstLyricsWindow::initTestCase()
{
    // As a screen reader would have it: on before any window exists.
    QAccessible::setActive(true);
    QVERIFY(tree.isValid());
    // Each folder holds one subfolder with one song, so startWith() leaves no doubt about which
    // song is played.
    QVERIFY(tree.file("words/A/song.kar", song()));
    QVERIFY(tree.file("long/A/line.kar", longLine()));
    QVERIFY(tree.file("plain/A/tune.mid", MidiWriter::oneNote(500)));
    QVERIFY(tree.file("singer/A/mary.kar", singer()));
}

void TstLyricsWindow::init()
{
    // With the manual clock the song moves only when play() advances the device. Positions are
    // therefore exact however slow the machine is, while scrolling and window activation still run
    // in real time and have to be waited for.
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    // Without settings. A test of what is remembered calls build() again with settings of its own,
    // on this same main window.
    build();
}

void TstLyricsWindow::build(QSettings* settings)
{
    // The old window goes first. It refers to the old words, which the next line replaces, and it
    // saves its state as it goes, which has to happen before a new window is made on the same
    // settings.
    lyrics.reset();
    words = std::make_unique<TrackWords>(*frm->MMC);
    lyrics = std::make_unique<LyricsWindow>(*frm, *words, settings);
}

void TstLyricsWindow::cleanup()
{
    // The reverse of the order they are built in: the window refers to the words and the main
    // window, and the words refer to the main window's MMC.
    lyrics.reset();
    words.reset();
    frm.reset();
}

void TstLyricsWindow::startWith(const char* folder)
{
    // The folder has to be set before the click, as Start plays from the list. The song then
    // stands at 0 ms until play() is called.
    frm->dirList->setPath(tree.path(folder));
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QVERIFY(frm->Cmd[1]->isEnabled());
    QCoreApplication::processEvents(); // the words are read once the track has started
}

// The test clock in steps of 10 ms; the device reports every 50 ms.
void TstLyricsWindow::play(int ms)
{
    // The length is rounded up to a whole step: play(0) does not move at all, play(450) makes 45
    // steps. Since the device reports every 50 ms, the tests check at multiples of 50, where a
    // report has just been made.
    for (int done = 0; done < ms; done += 10)
        frm->MMC->advance(frm->MMC->sampleRate() / 100);
}

// A right click on the words, and the entry named in the menu that comes; the entries offered.
QStringList TstLyricsWindow::chooseFromMenu(const QString& entry)
{
    QStringList offered;
    // Queued before the click, so that it fires while the click is being handled and the menu is
    // up. The list is captured by reference and returned right after the click, so the timer has
    // to have run by then.
    QTimer::singleShot(0, this, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Without a menu the list stays empty. That is why the callers check that the result
        // contains the entry they asked for: it proves both that the menu came and that the entry
        // was in it.
        if (!menu)
            return;
        for (QAction* a : menu->actions()) {
            offered << a->text();
            if (a->text() == entry)
                a->trigger();
        }
        // The menu is closed here in any case, also when no entry matched, so that no popup is
        // left to take the next click or key.
        menu->close();
    });
    QTest::mouseClick(lyrics->windowHandle(), Qt::RightButton, {}, QPoint(20, 20));
    return offered;
}

void TstLyricsWindow::ctrlLOpensAndClosesIt()
{
    frm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    QWidget* focus = QApplication::focusWidget();
    // The rest of the test relies on this: the focus on Cmd[0] is what opening the lyrics window
    // must not disturb.
    QCOMPARE(focus, frm->Cmd[0]);
    const QRect place = frm->geometry();

    QTest::keyClick(frm.get(), Qt::Key_L, Qt::ControlModifier);
    QVERIFY(lyrics->isVisible());
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics"));
    QVERIFY(lyrics->isWindow());
    // The main window is as it was: same place, and its focus where it was.
    QCOMPARE(frm->geometry(), place);
    // Asked of the main window and not of the application: a window remembers its own focus widget
    // even while another window is the active one.
    QCOMPARE(frm->focusWidget(), focus);
    // The tab order is unchanged as well: opening the window has put nothing between the two
    // buttons.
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
    // Notes the entries of the open menu and triggers the first, so a menu that appears leaves two
    // traces: the list is filled and the entry takes effect. Without a popup it does neither.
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
    // The list is compared in order, which also confirms that the first entry, the one triggered
    // above, was "Show lyrics".
    QCOMPARE(offered, (QStringList{"Show lyrics", "Even loudness"}));

    // On a list or a button there is no such menu.
    offered.clear();
    // The casts give both elements one type, which a braced list in a range-for needs.
    for (QWidget* w : {static_cast<QWidget*>(frm->dirList), static_cast<QWidget*>(frm->Cmd[0])}) {
        QTimer::singleShot(0, this, takeMenu);
        QTest::mouseClick(frm->windowHandle(), Qt::RightButton, {}, w->geometry().center());
        // Lets the queued timer run in this round even though no menu opened. Left pending, it
        // could fire during the next click, or after the test when the list it refers to is gone.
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
    // Both rows use the same file, which outlives a row. The last choose(false) leaves even
    // loudness on, so the second row starts from the same state as the first.
    QSettings settings(settingsDir.filePath("loudness.conf"), QSettings::IniFormat);
    build(&settings);
    QVERIFY(frm->MMC->evenLoudness());
    if (inLyrics) {
        lyrics->toggle();
        QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    }
    QWindow* window = inLyrics ? lyrics->windowHandle() : frm->windowHandle();
    // `expected` is the state before the click. The entry must show it as its check mark, and
    // triggering it must turn the device and the stored setting to the opposite: choose(true) sees
    // it checked and leaves it off, choose(false) sees it unchecked and leaves it on.
    const auto choose = [&](bool expected) {
        // Starts as the wrong answer, so the comparison below fails if the menu or its entry never
        // came.
        bool checked = !expected;
        QTimer::singleShot(0, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* a : menu->actions())
                if (a->text() == QStringLiteral("Even loudness")) {
                    // Read before the trigger, which flips the check mark.
                    checked = a->isChecked();
                    a->trigger();
                }
            menu->close();
        });
        QTest::mouseClick(window, Qt::RightButton, {}, QPoint(4, 4));
        // Waits until the trigger has taken effect. The two checks after it depend on that, as
        // `checked` is set in the same callback.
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
    // A minimised window is not hidden: it still counts as shown, although nothing of it is on the
    // screen.
    QVERIFY(!frm->isHidden());
    // Qt ends the program when the last window that counts closes; this one does not count.
    QVERIFY(!lyrics->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(frm->testAttribute(Qt::WA_QuitOnClose));
}

void TstLyricsWindow::closingTheMainWindowClosesBoth()
{
    lyrics->toggle();
    // Closed through the native window and not by calling close() on the widget, so the close
    // event takes the way it takes from the window system.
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
    // Read back from the window instead of reusing the numbers above, so the next run is compared
    // with the place the window really took.
    const QRect place = lyrics->geometry();
    // The program ends with the window open: the next run opens it where it was.
    frm->close();
    // Destroying and rebuilding the lyrics window on the same settings stands for a new run of the
    // program. The main window object is the same one, closed but still alive.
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
    // 450 ms is the last report before the second syllable at 500 ms, so this row and the next one
    // stand on either side of the change. A highlight that runs one report ahead or behind fails
    // one of them.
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
    // In these rows a syllable has been sung, as the first one is at 0 ms, so sung() is a valid
    // index here. Before the first syllable of a song there would be none to ask for.
    QCOMPARE(view->lyrics()->syllableText(view->sung()), sung);
    // The syllable keeps its trailing space, "jà ", while the text of the line comes without it,
    // "Déjà".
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
    // Asked before any song has been started: the message is there from the beginning, not just
    // after a song without words.
    QCOMPARE(view->wordsText(), QStringLiteral("No lyrics"));

    startWith("words");
    play(600);
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton); // Stop
    QCoreApplication::processEvents();
    // 600 ms is past "jà " at 500 ms and before "c'est " at 1000 ms. Stop keeps this syllable
    // highlighted and leaves the words in place until another song starts.
    QCOMPARE(view->lyrics()->syllableText(view->sung()), QStringLiteral("jà "));
    QCOMPARE(view->wordsText(), QStringLiteral("L'été\n\nDéjà\nc'est fini"));

    // This song is a single note without words, and it replaces the words that Stop had left on
    // the screen.
    startWith("plain");
    QCOMPARE(view->wordsText(), QStringLiteral("No lyrics"));
}

void TstLyricsWindow::screenReaderReadsWordsAndCurrentLine()
{
    lyrics->toggle();
    startWith("words");
    play(1000);
    // Taken after the song has started, so the values read below are those of the second line,
    // which begins at 1000 ms.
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
    // An end far beyond the text is cut to its length: 100 is asked for and the ten characters of
    // the line come back.
    QCOMPARE(line->textInterface()->text(0, 100), QStringLiteral("c'est fini"));
    int start = 0;
    int end = 0;
    // The offsets count characters of the whole text. "L'été" and its line end take 0 to 5, the
    // empty line is 6, "Déjà" and its line end take 7 to 11, and "c'est fini" takes 12 to 21.
    // Offset 8 is therefore the é of "Déjà".
    QCOMPARE(words->textAtOffset(8, QAccessible::LineBoundary, &start, &end), "Déjà\n");
    // The line before is the empty one between the title and the words, so its text is just the
    // line end.
    QCOMPARE(words->textBeforeOffset(8, QAccessible::LineBoundary, &start, &end), "\n");
    QCOMPARE(words->textAfterOffset(8, QAccessible::LineBoundary, &start, &end), "c'est fini");
    // The end is one past the last character, so 12 to 22 are the ten characters of "c'est fini".
    QCOMPARE(std::pair(start, end), std::pair(12, 22));
    // From the last line there is none after, and in the next check there is none before the
    // first: both give an empty text.
    QCOMPARE(words->textAfterOffset(12, QAccessible::LineBoundary, &start, &end), QString());
    QCOMPARE(words->textBeforeOffset(2, QAccessible::LineBoundary, &start, &end), QString());
}

void TstLyricsWindow::conformanceKaraokeFileShowsItsWords()
{
    if (skipConformance())
        QSKIP(conformanceMissing());
    QFile f(conformanceDir() + QStringLiteral("/test-karaoke-kar.mid"));
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
    // Copied into the tree under a folder and a subfolder like the other songs, so that it is
    // started from the list in the same way.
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
    // 1500 ms is about the 144th of the 600 syllables: far enough that a narrow view has had to
    // scroll, early enough that the 20 steps below stay within the line.
    play(1500);
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    QCoreApplication::processEvents();
    QVERIFY(view->scrollOffset() > 0); // the line fills more than the view

    const qreal screenLine = QFontMetricsF(view->font()).lineSpacing();
    // Made after the view has settled, so the paints of opening, loading and the first scrolling
    // are not in it.
    PaintLog log(view);
    int within = 0; // steps that stayed within one screen line
    for (int step = 0; step < 20; ++step) {
        const qreal target = view->targetOffset();
        const int sung = view->sung();
        // Cleared just before the clock moves, so the paints found afterwards belong to this step
        // alone.
        log.painted.clear();
        play(50); // the device's next report
        // 50 ms hold four or five syllables of this song, so each step moves the highlight and
        // there must be something to repaint.
        QVERIFY(view->sung() > sung);
        QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
        QCoreApplication::processEvents();
        QVERIFY(!log.painted.isEmpty());
        // The view has scrolled to another screen line, which rightly repaints all of it. The
        // check below is for the steps that stay on the same one.
        if (view->targetOffset() != target)
            continue;
        ++within;
        // Less than two lines and not exactly one, as the repainted area may reach a little beyond
        // the line's own height.
        for (const QRect& r : std::as_const(log.painted))
            QVERIFY2(r.height() < 2 * screenLine, qPrintable(QString::number(r.height())));
    }
    // Without this the test would pass even if every step had scrolled and no height had been
    // checked.
    QVERIFY(within > 0);

    QScreen* screen = lyrics->screen();
    // Taken from the screen after the partial repaints and compared with the same after a whole
    // repaint. A stale patch left by a repaint that was too small shows as a difference.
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
    // About the 288th of 600 syllables, so there is more than a page above and below, and the
    // limits at the top and the bottom do not shorten the steps being measured.
    play(3000); // the middle of the line
    LyricsView* view = lyrics->view();
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    QCOMPARE(QApplication::focusWidget(), view);

    const qreal from = view->scrollOffset();
    const qreal line = QFontMetricsF(view->font()).lineSpacing();
    // A page is one line less than the view, so that one line of the old page stays in sight.
    const qreal page = view->height() - line;
    press(lyrics.get(), key);
    // Read straight after the key, without waiting: scrolling by key goes to its place at once,
    // unlike the smooth scrolling that follows the song.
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
        // The place of the end is not computed here. It is known by what it does: it lies below
        // the start, and one more press of Down does not move the view.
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
    // The key just pressed opened the window but did not have to make it active, so it is
    // activated here. The focus must then already be on the words, without a click or Tab.
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    QCOMPARE(QApplication::focusWidget(), lyrics->view());

    press(lyrics.get(), key, modifiers);
    QVERIFY(!lyrics->isVisible());
    // Activation passes through the window system and comes later, so it is waited for. The focus
    // is checked after it, because the main window has to be active first.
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
    // Four ways to pause in two windows make eight rows. The modifiers are used for the resume key
    // too, so Ctrl+P both pauses and resumes. The last way uses two different keys, one for each
    // direction.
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
    // An address with no bus behind it gives a connection that is not open. The keys are tested
    // without a bus, and nothing is announced on the desktop the test happens to run on.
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
    // The position is in milliseconds. It must stay the same while the clock runs on for 500 ms,
    // and then go on from exactly here: held + 500 below shows that the pause took no time out of
    // the song and skipped none.
    const qint32 held = frm->MMC->Position();
    play(500);
    QCOMPARE(frm->MMC->Position(), held);
    // Said in the lyrics window, to the eye and to a screen reader; the main window looks the same.
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics \u2014 Paused"));
    QVERIFY(lyrics->view()->paused());
    QAccessibleInterface* words = QAccessible::queryAccessibleInterface(lyrics->view());
    QCOMPARE(words->text(QAccessible::Name), QStringLiteral("Lyrics \u2014 Paused"));
    QCOMPARE(frm->windowTitle(), QStringLiteral("Quavorin"));
    // The key has not moved the focus, and Stop is still enabled: a paused song counts as one that
    // is running.
    QCOMPARE(QApplication::focusWidget(), focus);
    QVERIFY(frm->Cmd[1]->isEnabled());

    press(window, resumeKey, modifiers);
    QVERIFY(!frm->transport().paused());
    QCOMPARE(lyrics->windowTitle(), QStringLiteral("Lyrics"));
    QCOMPARE(words->text(QAccessible::Name), QStringLiteral("Lyrics"));
    play(500);
    QCOMPARE(frm->MMC->Position(), held + 500);
    // 600 ms before the pause and 500 ms after it make 1100 ms, just past "c'est " at 1000 ms. Had
    // the highlight counted the pause as well, it would stand at 1600 ms on "fini".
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
    // Only the folder is set, without startWith(): here the Play key has to do what the click on
    // Start does elsewhere.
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
    // Pressed while paused. Next also ends the pause and begins a song from the start, and as the
    // clock does not move in between, the position is exactly 0.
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
    DesktopSession desktop;
    QString why;
    QVERIFY2(
        desktop.start(DesktopSession::WithWindowManager, &why, DesktopSession::NoAccessibility),
        qPrintable(why));
    // Everything below depends on this tool, for finding windows as well as for keys, so a missing
    // one is reported here by name and not as a window that never appears.
    QVERIFY2(!desktop.run("xdotool", {"version"}).isEmpty(), "xdotool is not installed (xdotool)");
    // A connection of its own to the bus of the test desktop, not the one of the session the test
    // runs in. Under its own name it does not replace the default connection of this process.
    QDBusConnection client = QDBusConnection::connectToBus(desktop.busAddress(), "desktop client");
    QVERIFY(client.isConnected());
    QVERIFY(QDir().mkpath(QFileInfo(desktop.settingsFile()).path()));
    QFile conf(desktop.settingsFile());
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // Written before the program starts, as it decides at its start whether to open the window.
    conf.write("[lyrics]\nopen=true\n");
    conf.close();

    QProcess program;
    program.setProcessEnvironment(desktop.environment());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QUAVORIN_PROGRAM, {QFile::decodeName(tree.path("words"))});
    QVERIFY(program.waitForStarted());
    // Declared after the program, so it is destroyed first and ends the process while its object
    // and the desktop still exist.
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
        // A failed call gives the error's text. While the program is starting that is simply not
        // the awaited status, so the waiting goes on, and if the time runs out the message says
        // why.
        return reply.isValid() ? reply.value().toString() : reply.error().message();
    };

    // Both windows on screen: the main one is active, its focus on "Start".
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.window("^Quavorin$").isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.window("^Lyrics").isEmpty(), 20000);
    QCOMPARE(desktop.activeTitle(), QStringLiteral("Quavorin"));
    // Space presses the button with the focus. That it starts the music shows that the open lyrics
    // window has not taken the focus from "Start".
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
        // With --sync the tool returns only when the window is active, so the title read next is
        // that of the new active window.
        desktop.run("xdotool", {"windowactivate", "--sync", desktop.window("^Lyrics")});
        return desktop.activeTitle().startsWith(QStringLiteral("Lyrics"));
    };
    // Each round begins with the window open and the music playing and ends the same way, as
    // Ctrl+L from the main window opens it again. The media keys are tried first, while the lyrics
    // window is the active one.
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
    // Quit is sent over the bus and the program has to end by itself: an exit code of 0 within the
    // time shows a normal end, not one forced by the guard above.
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
}

void TstLyricsWindow::textSizeFromTheKeysAndTheWheel_data()
{
    // Ctrl with +, =, - and 0; u and d a notch of the wheel up and down with Ctrl, h half one.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<qreal>("scale");
    // The rows give the first sizes as 1, 1.25, 1.5, 2 and 2.5, so the steps grow with the size.
    // For "++++-" that is four steps up to 2.5 and one back to 2, for "uuud" three up to 2 and one
    // back to 1.5.
    QTest::newRow("Ctrl++") << "+" << 1.25;
    QTest::newRow("Ctrl+= as Ctrl++") << "=" << 1.25;
    QTest::newRow("three up") << "+++" << 2.0;
    QTest::newRow("up to the largest and no further") << QString(12, '+') << 6.0;
    QTest::newRow("down from 2.5") << "++++-" << 2.0;
    QTest::newRow("no smaller than 1x") << "--" << 1.0;
    QTest::newRow("Ctrl+0 back to 1x") << "++++0" << 1.0;
    QTest::newRow("the wheel") << "uuud" << 1.5;
    QTest::newRow("two half notches make a step") << "hh" << 1.25;
    QTest::newRow("one half notch does not") << "h" << 1.0;
}

void TstLyricsWindow::textSizeFromTheKeysAndTheWheel()
{
    QFETCH(QString, steps);
    QFETCH(qreal, scale);
    lyrics->toggle();
    startWith("singer");
    play(7100);
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    LyricsView* view = lyrics->view();
    const qreal points = view->font().pointSizeF();
    const qreal lineHeight = view->lineRect(1).height();
    const QPoint at = view->mapTo(lyrics.get(), view->rect().center());
    for (const QChar step : steps) {
        const char c = step.toLatin1();
        if (c == '+' || c == '=' || c == '-' || c == '0') {
            const Qt::Key key = c == '+'   ? Qt::Key_Plus
                                : c == '=' ? Qt::Key_Equal
                                : c == '-' ? Qt::Key_Minus
                                           : Qt::Key_0;
            press(lyrics.get(), key, Qt::ControlModifier);
            continue;
        }
        // Qt counts a notch of the wheel as 120, so 60 is half a notch. Two halves have to be
        // added up to make a step, and one alone must change nothing.
        const int delta = c == 'u' ? 120 : c == 'd' ? -120 : 60;
        // Sent to the native window with the place of the view's centre in that window, so the
        // event finds its way to the widget under the pointer as a real one does.
        QWheelEvent wheel(at, lyrics->mapToGlobal(at), {}, {0, delta}, Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(lyrics->windowHandle(), &wheel);
    }
    QCOMPARE(view->scale(), scale);
    QCOMPARE(view->font().pointSizeF(), points * scale);
    // The words laid out again at that size, the current line still in view.
    QCOMPARE(view->lineRect(1).height() > lineHeight * (scale + 1) / 2, scale > 1);
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    // Touching the view is enough here, as at the largest sizes the line may be higher than the
    // whole view.
    QVERIFY(view->rect().intersects(view->lineRect(1).toAlignedRect()));
}

void TstLyricsWindow::linesAhead_data()
{
    QTest::addColumn<QString>("entry"); // in the context menu; none: the default
    QTest::addColumn<int>("ms");
    QTest::addColumn<QList<int>>("shown");
    // Before the first syllable there is no current line, so the first line to come takes its
    // place and two more follow it.
    QTest::newRow("before the words, two ahead") << "" << 1000 << QList<int>{0, 1, 2};
    QTest::newRow("two ahead") << "" << 7100 << QList<int>{1, 2, 3};
    QTest::newRow("one ahead") << "One line ahead" << 7100 << QList<int>{1, 2};
    QTest::newRow("three ahead") << "Three lines ahead" << 7100 << QList<int>{1, 2, 3, 4};
    QTest::newRow("quick lines come in early")
        << "One line ahead" << 16100 << QList<int>{4, 5, 6, 7};
    QTest::newRow("the last line") << "Three lines ahead" << 25100 << QList<int>{10};
}

void TstLyricsWindow::linesAhead()
{
    QFETCH(QString, entry);
    QFETCH(int, ms);
    QFETCH(QList<int>, shown);
    lyrics->toggle();
    QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    if (!entry.isEmpty())
        QVERIFY(chooseFromMenu(entry).contains(entry));
    startWith("singer");
    play(ms);
    LyricsView* view = lyrics->view();
    QList<int> drawn;
    for (int line = 0; line < int(std::size(SingerLines)); ++line)
        if (view->isLineShown(line))
            drawn << line;
    QCOMPARE(drawn, shown);
    // Centred on the page once the view is there.
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    const QRectF first = view->lineRect(shown.first());
    const QRectF last = view->lineRect(shown.last());
    QVERIFY(view->rect().contains(first.united(last).toAlignedRect()));
    // The sum is the space above the lines less the space below them. With a view 300 high and
    // lines from 90 to 190 it is -20, which means 10 off the centre. A limit of two line heights
    // so allows the centre to be off by one.
    QVERIFY(std::abs(first.top() + last.bottom() - view->height()) < first.height() * 2);
}

void TstLyricsWindow::everyLineShownASecondAhead_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("one ahead") << "One line ahead";
    QTest::newRow("three ahead") << "Three lines ahead";
}

// Through the whole song: each line is drawn, and within the view where it is scrolling to,
// from a second before its first syllable on.
void TstLyricsWindow::everyLineShownASecondAhead()
{
    QFETCH(QString, entry);
    lyrics->toggle();
    QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    QVERIFY(chooseFromMenu(entry).contains(entry));
    startWith("singer");
    LyricsView* view = lyrics->view();
    // The check comes before the clock moves, so the pass for 0 ms sees the song at its start. At
    // 50 ms a pass, each pass sees a fresh report of the device.
    for (int ms = 0; ms < 26000; ms += 50) {
        for (int line = 0; line < int(std::size(SingerLines)); ++line) {
            if (ms < SingerLines[line] - readahead::ReadAheadMs || ms >= SingerLines[line])
                continue;
            // Where the line will stand once the scrolling is done, so the test need not wait for
            // it at each of the 520 steps. If the view is at 10 and on its way to 50, a line now
            // at 60 will be at 20.
            const QRectF place =
                view->lineRect(line).translated(0, view->scrollOffset() - view->targetOffset());
            QVERIFY2(view->isLineShown(line) && view->rect().contains(place.toAlignedRect()),
                     qPrintable(QStringLiteral("line %1 at %2 ms").arg(line).arg(ms)));
        }
        play(50);
    }
}

void TstLyricsWindow::countInAfterALongGap_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("dots");
    QTest::addColumn<int>("above"); // the line with room above it for the dots
    // The dots are the seconds left, rounded up, and three at most. 500 ms is 3.5 s before the
    // first line and gives 3, 2100 ms is 1.9 s before it and gives 2, 3100 ms is 0.9 s before it
    // and gives 1.
    QTest::newRow("the intro") << 500 << 3 << 0;
    QTest::newRow("3 s before the first line") << 1100 << 3 << 0;
    QTest::newRow("2 s before") << 2100 << 2 << 0;
    QTest::newRow("1 s before") << 3100 << 1 << 0;
    // Once the line begins the dots are gone but the room above it stays, so the words do not
    // jump. The test then finds nothing drawn there.
    QTest::newRow("the first line") << 4000 << 0 << 0;
    QTest::newRow("3 s between lines: none") << 8000 << 0 << -1;
    // The line before begins at 18600 ms and the last one at 25000 ms, a gap of 6.4 s. The 3 s
    // between the lines of the row above are too short for a count.
    QTest::newRow("the solo") << 19100 << 3 << 10;
    QTest::newRow("the solo, 2 s before") << 23100 << 2 << 10;
    QTest::newRow("the solo, 1 s before") << 24100 << 1 << 10;
    QTest::newRow("the last line") << 25000 << 0 << 10;
}

void TstLyricsWindow::countInAfterALongGap()
{
    QFETCH(int, ms);
    QFETCH(int, dots);
    QFETCH(int, above);
    lyrics->toggle();
    QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    startWith("singer");
    play(ms);
    LyricsView* view = lyrics->view();
    QCOMPARE(view->countIn(), dots);
    // The dots belong to the next line. In the intro no line is current, currentLine() is -1, and
    // the next one is 0.
    if (dots > 0)
        QCOMPARE(above, view->currentLine() + 1);
    if (above < 0)
        return;
    QVERIFY(view->isLineShown(above));
    // The dots in the room above the next line, in the colour of the words.
    QTRY_COMPARE(view->scrollOffset(), view->targetOffset());
    const QImage shown = view->grab().toImage();
    const QRect line = view->lineRect(above).toAlignedRect();
    // The top screen line of the rectangle, which is the room for the dots, less 2 pixels above
    // and below so that the words beneath are not counted.
    const QRect strip(line.left(), line.top() + 2, line.width(),
                      int(QFontMetricsF(view->font()).lineSpacing()) - 4);
    const QColor text = view->palette().color(QPalette::Text);
    int lit = 0;
    for (int y = strip.top(); y <= strip.bottom(); ++y)
        for (int x = strip.left(); x <= strip.right(); ++x)
            lit += shown.rect().contains(x, y) && shown.pixelColor(x, y) == text;
    // Only pixels of exactly the text colour are counted, so the soft edges of a dot do not
    // matter. There must be some while dots are due and none when the count is 0.
    QCOMPARE(lit > 0, dots > 0);
}

void TstLyricsWindow::wrapsAtAWordNeverInASyllable_data()
{
    QTest::addColumn<QStringList>("syllables");
    QTest::addColumn<qreal>("scale");   // and the window's width in proportion
    QTest::addColumn<bool>("wordsFit"); // every word narrower than the view
    // A space at the end of a syllable ends the word: "Mer", "ri" and "ly " are one word of three
    // syllables, "we " one of a single syllable.
    const QStringList words = {"Mer", "ri",   "ly ",  "we ", "roll ", "a",   "long, ",
                               "o",   "ver ", "the ", "dee", "per ",  "blue"};
    QStringList longWord;
    for (const char* s :
         {"Su", "per", "ca", "li", "fra", "gi", "lis", "tic", "ex", "pi", "a", "li", "do", "cious"})
        longWord << QString::fromLatin1(s);
    QTest::newRow("words that fit") << words << 1.0 << true;
    QTest::newRow("words that fit, 3x") << words << 3.0 << true;
    QTest::newRow("a word wider than the view") << longWord << 1.0 << false;
    QTest::newRow("a word wider than the view, 3x") << longWord << 3.0 << false;
    // Hundreds of letters without a space, broken otherwise than an ordinary word.
    QStringList hugeWord = words.mid(0, 3);
    // 150 times two letters, joined to no space, are one word of 300 letters. The single space
    // after the loop ends it, and the ordinary words go on behind it.
    for (int i = 0; i < 150; ++i)
        hugeWord << QStringLiteral("ta");
    hugeWord << QStringLiteral(" ") << words.mid(3);
    QTest::newRow("a word of hundreds of letters") << hugeWord << 1.0 << false;
}

void TstLyricsWindow::wrapsAtAWordNeverInASyllable()
{
    QFETCH(QStringList, syllables);
    QFETCH(qreal, scale);
    QFETCH(bool, wordsFit);
    QVERIFY(tree.file("wrap/A/line.kar", oneLine(syllables)));
    // The width grows with the text size, so at 3x about the same part of the line fits across as
    // at 1x and the column wordsFit holds for both.
    lyrics->resize(int(150 * scale), 300);
    lyrics->toggle();
    startWith("wrap");
    LyricsView* view = lyrics->view();
    view->setScale(scale);
    const QStringList screen = view->screenLines(0);
    QVERIFY2(screen.size() > 1, qPrintable(screen.join('|')));
    // Put together again, the screen lines give the whole line: wrapping has neither dropped the
    // space at a break nor added anything.
    QCOMPARE(screen.join(QString()), syllables.join(QString()));
    // Where a syllable begins, and where a word does.
    QList<int> syllableStarts;
    QList<int> wordStarts;
    int at = 0;
    for (const QString& s : syllables) {
        syllableStarts << at;
        // A word begins at the start of the line or right after a space. In the first row that
        // gives 0, 8, 11, 16 and so on, while the syllables begin at 0, 3, 5, 8, 11, 16 and 17.
        if (at == 0 || syllables.join(QString()).at(at - 1) == ' ')
            wordStarts << at;
        at += int(s.size());
    }
    at = 0;
    // The end of each screen line but the last is a break, and `at` is where the next one begins.
    // A break at 8, before "we ", is at a word. One at 17, between "a" and "long, ", is at a
    // syllable but inside a word, and fails when the words fit.
    for (const QString& part : screen.mid(0, screen.size() - 1)) {
        at += int(part.size());
        // Each syllable is narrower than the view.
        QVERIFY2(syllableStarts.contains(at), qPrintable(screen.join('|')));
        if (wordsFit)
            QVERIFY2(wordStarts.contains(at), qPrintable(screen.join('|')));
    }
}

void TstLyricsWindow::linesLaidOutWhenNeededLandInPlace_data()
{
    QTest::addColumn<bool>("follow"); // sung one syllable after another, else a jump
    QTest::addColumn<int>("line");    // reached so
    QTest::addColumn<int>("width");   // of the view then
    QTest::addColumn<qreal>("scale"); // of the text then
    QTest::newRow("followed to the middle") << true << 20 << 240 << 1.0;
    QTest::newRow("a jump to the last line") << false << 39 << 240 << 1.0;
    QTest::newRow("a jump, then narrower") << false << 25 << 150 << 1.0;
    QTest::newRow("a jump, then larger text") << false << 25 << 240 << 2.0;
}

// The lines are laid out as they are first needed; whatever came before, each stands where a
// layout of all the words at once puts it, broken in the same screen lines, drawn the same.
void TstLyricsWindow::linesLaidOutWhenNeededLandInPlace()
{
    QFETCH(bool, follow);
    QFETCH(int, line);
    QFETCH(int, width);
    QFETCH(qreal, scale);
    const std::shared_ptr<const Lyrics> words = manyLines();
    QCOMPARE(int(words->lines().size()), 40);
    const int first = words->lines()[size_t(line)].first;
    // The second syllable of the line, or the last of the song if there is none after the first.
    // Both views end on it, so they have the same highlight to draw.
    const int sung = std::min(first + 1, int(words->syllables().size()) - 1);

    LyricsView lazy;
    lazy.resize(240, 200);
    lazy.show();
    QVERIFY(QTest::qWaitForWindowExposed(&lazy));
    lazy.setLyrics(words);
    // Following goes through each syllable from 0, so the lines are needed one after another. A
    // jump runs the loop once, with the line's first syllable, and leaves the lines above it
    // unvisited.
    for (int s = follow ? 0 : first; s <= first; ++s)
        lazy.setSung(s);
    // The view settles at the old size first, so the change of width or text size below meets
    // lines that have already been laid out.
    QTRY_COMPARE(lazy.scrollOffset(), lazy.targetOffset());
    lazy.resize(width, 200);
    QTRY_COMPARE(lazy.width(), width);
    lazy.setScale(scale);
    lazy.setSung(sung);

    // The one to compare with: it has its final size and scale before it gets the words, so
    // nothing in it was laid out for another width.
    LyricsView whole;
    whole.resize(width, 200);
    whole.setScale(scale);
    whole.show();
    QVERIFY(QTest::qWaitForWindowExposed(&whole));
    whole.setLyrics(words);
    QTest::keyClick(&whole, Qt::Key_End); // every line laid out, to scroll to the last
    whole.setSung(sung);

    QTRY_COMPARE(lazy.scrollOffset(), lazy.targetOffset());
    QTRY_COMPARE(whole.scrollOffset(), whole.targetOffset());
    QCOMPARE(lazy.scrollOffset(), whole.scrollOffset());
    // From the last line back to the first, so the lazy view is asked for the far end before it is
    // asked for the lines above it.
    for (int l = int(words->lines().size()) - 1; l >= 0; --l) {
        QCOMPARE(lazy.screenLines(l), whole.screenLines(l));
        QCOMPARE(lazy.lineRect(l), whole.lineRect(l));
    }
    QCOMPARE(lazy.grab().toImage(), whole.grab().toImage());
}

void TstLyricsWindow::themesAreReadable_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("theme");
    // Without an entry nothing is chosen from the menu, so this row checks the theme a new window
    // starts with.
    QTest::newRow("dark, the first choice") << "" << int(LyricsView::Theme::Dark);
    QTest::newRow("dark") << "Dark background" << int(LyricsView::Theme::Dark);
    QTest::newRow("light") << "Light background" << int(LyricsView::Theme::Light);
}

void TstLyricsWindow::themesAreReadable()
{
    QFETCH(QString, entry);
    QFETCH(int, theme);
    lyrics->toggle();
    QVERIFY(QTest::qWaitForWindowExposed(lyrics.get()));
    if (!entry.isEmpty())
        QVERIFY(chooseFromMenu(entry).contains(entry));
    LyricsView* view = lyrics->view();
    QCOMPARE(int(view->theme()), theme);
    const QPalette p = view->palette();
    const QColor background = p.color(QPalette::Base);
    QCOMPARE(background.lightnessF() < 0.5, theme == int(LyricsView::Theme::Dark));
    // The words not sung yet, those sung, "No lyrics" and the "Paused" tab: 7:1 at least.
    for (const auto& [a, b] :
         {std::pair(QPalette::Text, QPalette::Base), std::pair(QPalette::Highlight, QPalette::Base),
          std::pair(QPalette::PlaceholderText, QPalette::Base),
          std::pair(QPalette::HighlightedText, QPalette::Highlight)})
        QVERIFY2(contrast(p.color(a), p.color(b)) >= 7.0,
                 qPrintable(QString::number(contrast(p.color(a), p.color(b)))));
    QVERIFY(p.color(QPalette::Text) != p.color(QPalette::Highlight));
    // And that is what is drawn.
    startWith("singer");
    play(4100);
    // Near the corner, away from the words in the middle of the page, so the pixel shows the
    // background as painted and not just as the palette has it.
    QCOMPARE(view->grab().toImage().pixelColor(1, 1), background);
}

void TstLyricsWindow::choicesRememberedInANewWindow()
{
    QVERIFY(settingsDir.isValid());
    QSettings settings(settingsDir.filePath("choices.conf"), QSettings::IniFormat);
    // Declared after the settings, so it runs before they are destroyed, also when a failed check
    // leaves the function early.
    const auto closeFirst = qScopeGuard([this] { lyrics.reset(); }); // it saves as it goes
    build(&settings);
    lyrics->restore();
    QCOMPARE(lyrics->view()->scale(), 1.0);
    QCOMPARE(lyrics->view()->linesAhead(), LyricsView::DefaultAhead);

    lyrics->toggle();
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    press(lyrics.get(), Qt::Key_Plus, Qt::ControlModifier);
    press(lyrics.get(), Qt::Key_Plus, Qt::ControlModifier);
    QVERIFY(chooseFromMenu("Three lines ahead").contains("Three lines ahead"));
    QVERIFY(chooseFromMenu("Light background").contains("Light background"));
    // The menus have come and gone since the window was last made active, so this is made sure of
    // again before a key is sent to it.
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    press(lyrics.get(), Qt::Key_F11);
    QVERIFY(lyrics->isFullScreen());
    // Closing the main window ends the run with the lyrics window open and on the full screen, and
    // both are expected back.
    frm->close();

    build(&settings);
    lyrics->restore();
    QVERIFY(lyrics->isVisible());
    QVERIFY(lyrics->isFullScreen());
    QCOMPARE(lyrics->view()->scale(), 1.5);
    QCOMPARE(lyrics->view()->linesAhead(), 3);
    QCOMPARE(lyrics->view()->theme(), LyricsView::Theme::Light);
    // The menu shows them chosen.
    QStringList checked;
    for (QAction* a : lyrics->findChildren<QAction*>())
        if (a->isChecked())
            checked << a->text();
    // Sorted because the order in which the actions are found is not what is tested.
    checked.sort();
    // (Even loudness, on by default, is one of the menu's choices too.)
    QCOMPARE(checked, (QStringList{"Even loudness", "Full screen", "Light background",
                                   "Three lines ahead"}));
}

// A window left closed holds neither the words nor the singer's controls; opened while a track
// plays, it has the track's words, the choices of the settings and the screen reader's view.
void TstLyricsWindow::madeOnFirstOpenWithItsChoices()
{
    QVERIFY(settingsDir.isValid());
    QSettings settings(settingsDir.filePath("first-open.conf"), QSettings::IniFormat);
    settings.setValue("lyrics/textSize", 1.5);
    settings.setValue("lyrics/linesAhead", 3);
    settings.setValue("lyrics/theme", "light");
    const auto closeFirst = qScopeGuard([this] { lyrics.reset(); });
    build(&settings);
    lyrics->restore();
    startWith("words");
    play(1000);
    // Looked for among the children and not asked for with view(): the test of damaged settings
    // gets a view from a window it never opens, so asking here could make the very thing that must
    // not exist yet.
    QVERIFY(!lyrics->findChild<LyricsView*>());
    QVERIFY(!lyrics->findChild<SingerControls*>());

    frm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    QTest::keyClick(frm.get(), Qt::Key_L, Qt::ControlModifier);
    QVERIFY(lyrics->isVisible());
    // Opened in the middle of the song, one second after its start, so the words have to come from
    // the song already playing and not from the start of a new one.
    auto* view = lyrics->findChild<LyricsView*>();
    QVERIFY(view);
    QVERIFY(lyrics->findChild<SingerControls*>());
    QCOMPARE(lyrics->focusWidget(), view);
    QCOMPARE(view->scale(), 1.5);
    QCOMPARE(view->linesAhead(), 3);
    QCOMPARE(view->theme(), LyricsView::Theme::Light);
    QStringList checked;
    for (QAction* a : lyrics->findChildren<QAction*>())
        if (a->isChecked())
            checked << a->text();
    checked.sort();
    QCOMPARE(checked, (QStringList{"Even loudness", "Light background", "Three lines ahead"}));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Lyrics"));
    QVERIFY(iface->text(QAccessible::Value).contains(QStringLiteral("c'est fini")));
}

void TstLyricsWindow::choicesFromDamagedSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<qreal>("scale");
    QTest::addColumn<int>("ahead");
    QTest::newRow("size not a number") << "textSize"
                                       << "big" << 1.0 << 2;
    // A number out of range is taken to the nearest limit, 6 here and 1 for "-3", while a text
    // that is no finite number gives the default of 1.
    QTest::newRow("size too large") << "textSize"
                                    << "100" << 6.0 << 2;
    QTest::newRow("size too small") << "textSize"
                                    << "-3" << 1.0 << 2;
    QTest::newRow("size not finite") << "textSize"
                                     << "nan" << 1.0 << 2;
    // A size between two steps is kept as it is and not moved to the nearest step.
    QTest::newRow("size between steps") << "textSize"
                                        << "2.2" << 2.2 << 2;
    // The same for the lines ahead: 9 becomes 3 and 0 becomes 1, while "x" gives the default of 2.
    QTest::newRow("too many lines ahead") << "linesAhead"
                                          << "9" << 1.0 << 3;
    QTest::newRow("no lines ahead") << "linesAhead"
                                    << "0" << 1.0 << 1;
    QTest::newRow("lines ahead not a number") << "linesAhead"
                                              << "x" << 1.0 << 2;
    QTest::newRow("no such theme") << "theme"
                                   << "purple" << 1.0 << 2;
}

void TstLyricsWindow::choicesFromDamagedSettings()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(qreal, scale);
    QFETCH(int, ahead);
    QSettings settings(settingsDir.filePath("damaged.conf"), QSettings::IniFormat);
    // The rows share one file, so it is emptied first. Otherwise the bad value of the row before
    // would still be there and change this one's result.
    settings.clear();
    const auto closeFirst = qScopeGuard([this] { lyrics.reset(); });
    settings.setValue("lyrics/" + key, value);
    build(&settings);
    lyrics->restore();
    QCOMPARE(lyrics->view()->scale(), scale);
    QCOMPARE(lyrics->view()->linesAhead(), ahead);
    // Checked in each row: an unknown name gives the dark theme, and a bad size or number of lines
    // leaves the theme alone.
    QCOMPARE(lyrics->view()->theme(), LyricsView::Theme::Dark);
}

// F11 and the menu put the window on the whole screen and back; Escape first leaves full
// screen, then closes the window.
void TstLyricsWindow::fullScreenAndEscape()
{
    lyrics->toggle();
    lyrics->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(lyrics.get()));
    press(lyrics.get(), Qt::Key_F11);
    QVERIFY(lyrics->isFullScreen());
    press(lyrics.get(), Qt::Key_F11);
    QVERIFY(!lyrics->isFullScreen());
    // Chosen from the menu this time, so that Escape below leaves a full screen that was not
    // entered by key.
    QVERIFY(chooseFromMenu("Full screen").contains("Full screen"));
    QVERIFY(lyrics->isFullScreen());

    press(lyrics.get(), Qt::Key_Escape);
    // The first Escape has been used up by leaving the full screen, so the window must still be
    // there for the second one to close.
    QVERIFY(lyrics->isVisible());
    QVERIFY(!lyrics->isFullScreen());
    press(lyrics.get(), Qt::Key_Escape);
    QVERIFY(!lyrics->isVisible());
}

// Runs the tests with a QApplication, as they use widgets. The generated file is included below
// because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TstLyricsWindow)
#include "tst_lyricswindow.moc"
