/*
 * Checks the main window from its construction to its closing: the place, look, font and stacking
 * of its controls, the tab order, the clock, the progress labels, and how it plays and closes
 * tracks. A fresh window is built for every test function or data row, with a manual clock and a
 * single drive, and the controls are reached by object name or through the window's members. Tests
 * that play a track first wait until the player is ready, then call Load, then start the track.
 * Sound moves on only when a test calls advance, so positions do not depend on how fast the
 * machine is.
 */
#include "clock.h"
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "frmmain.h"
#include "gauge.h"
#include "midiwriter.h"
#include "temptree.h"
#include "volumes.h"

#include <QApplication>
#include <QGlyphRun>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include <memory>
#include <sys/mount.h>

namespace {

// Reports the root as the only volume, so the window does not depend on what is mounted on the
// machine running the tests.
struct OneDrive : VolumeSource
{
    std::vector<Volume> volumes() const override { return {{"/", "/"}}; }
};

FrmMainOptions quietOptions()
{
    FrmMainOptions options = FrmMainOptions::manualClock();
    options.volumes = std::make_shared<OneDrive>();
    return options;
}

// Notes the focused control's name before each Tab, so the list begins with the control that has
// the focus at the start, and the last press leaves no trace in it. With no focus it notes
// "nothing" and sends the key to the window.
QStringList tabCycle(FrmMain& frm, int presses)
{
    QStringList names;
    for (int i = 0; i < presses; ++i) {
        QWidget* focus = QApplication::focusWidget();
        names << (focus ? focus->objectName() : QString("nothing"));
        QTest::keyClick(focus ? focus : &frm, Qt::Key_Tab);
    }
    return names;
}

// The characters of text that no installed font has a glyph for, as drawn in font.
QString missingGlyphs(const QString& text, const QFont& font)
{
    QString missing;
    // Goes by single UTF-16 units, so it suits text whose characters each fit in one unit, as
    // those of the names passed here do.
    for (const QChar c : text) {
        QTextLayout layout(QString(c), font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        for (const QGlyphRun& run : layout.glyphRuns()) {
            // Glyph 0 is a font's "missing glyph" box. The layout has already tried the fallback
            // fonts by then, so a 0 means that none of them has the character.
            if (run.glyphIndexes().contains(0))
                missing += c;
        }
    }
    return missing;
}

} // namespace

class TstFrmMain : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void window();
    void controls_data();
    void controls();
    void labelLooks_data();
    void labelLooks();
    void fonts_data();
    void fonts();
    void tabCycle_data();
    void tabCycle();
    void stacking_data();
    void stacking();
    void labelsLieBeneathEveryOtherControl();
    void backgroundIsTheStretchedMosaic();
    void iconIsBlackOnOpaqueWhite();
    void loadCentresBeforeShowing();
    void clockIsEmptyUntilTheFirstTick();
    void clockChangesOnTheSecond();
    void progressLabelsKeepTheirEdge_data();
    void progressLabelsKeepTheirEdge();
    void longTrackNameShowsItsBeginning();
    void oddTrackNameShowsOnOneLineAndPlays();
    void emojiShowInColour();
    void afficheBarResetsTheDisplay();
    void playMidiPlaysFromTheStart();
    void mciSilenceClosesATrackAtItsEnd();
    void trackPlaysOnWhenItsFolderGoes_data();
    void trackPlaysOnWhenItsFolderGoes();
    void closingTheWindowEndsTheProgram();

private:
    // Two tests put another window here: clockChangesOnTheSecond to choose the moment of its
    // creation, trackPlaysOnWhenItsFolderGoes to use the machine's real mounts.
    std::unique_ptr<FrmMain> m_frm;
    // Null when no child has that name; controls and labelLooks check for it before going on.
    QWidget* control(const QString& name) const { return m_frm->findChild<QWidget*>(name); }
};

void TstFrmMain::init()
{
    m_frm = std::make_unique<FrmMain>(quietOptions());
}

void TstFrmMain::cleanup()
{
    m_frm.reset();
}

void TstFrmMain::window()
{
    QCOMPARE(m_frm->windowTitle(), QString("Quavorin"));
    QCOMPARE(m_frm->size(), QSize(345, 337));
    // Equal minimum and maximum sizes are what keep the window from being resized, in step with
    // the absent maximise button below.
    QCOMPARE(m_frm->minimumSize(), QSize(345, 337));
    QCOMPARE(m_frm->maximumSize(), QSize(345, 337));
    const Qt::WindowFlags flags = m_frm->windowFlags();
    QVERIFY(flags & Qt::Window);
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(m_frm->windowIcon().availableSizes(), QList<QSize>{QSize(32, 32)});
    QVERIFY(!m_frm->MMC->isWidgetType()); // the device shows nothing at all
}

void TstFrmMain::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QString>("text");

    // Pixels: the design's twips divided by 15; at start the self-sizing labels are empty
    // and keep their design rectangles.
    const auto row = [](const char* name, QRect place, bool enabled, bool hidden,
                        const QString& text) {
        QTest::newRow(name) << QString(name) << place << enabled << hidden << text;
    };
    // Neighbours share a pixel: Start covers x 24 to 96 and Stop begins at 96. Which one is seen
    // in such places is checked in stacking.
    row("Cmd(0)", {24, 152, 73, 33}, true, false, "Start");
    row("Cmd(1)", {96, 152, 73, 33}, false, false, "Stop");
    row("Cmd(2)", {176, 184, 145, 33}, true, false, "Quit");
    row("Cmd(3)", {120, 184, 49, 33}, false, false, ">|");
    row("Cmd(4)", {24, 184, 49, 33}, false, false, ">>");
    row("Cmd(5)", {72, 184, 49, 33}, false, false, "|<");
    row("drvList", {24, 16, 145, 20}, true, false, {});
    row("dirList", {24, 32, 145, 100}, true, false, {});
    row("filList", {176, 16, 145, 147}, true, false, {});
    row("LblTemps", {200, 168, 97, 17}, true, false, "");
    row("TpsDebut", {16, 240, 5, 13}, true, false, "");
    // Its centre is at 167 + 7/2 = 170.5, the value progressLabelsKeepTheirEdge holds it to as the
    // text grows.
    row("TpsEnCours", {167, 240, 7, 13}, true, false, "");
    row("TpsFin", {323, 240, 5, 13}, true, false, "");
    // Hidden until AfficheBar shows it for a track.
    row("BarPosition", {16, 259, 313, 18}, true, true, {});
    row("LblName", {16, 280, 313, 25}, true, false, "No music");
    row("LblCopyrights", {16, 312, 313, 17}, true, false,
        QStringLiteral("Quavorin © the Quavorin developers · sound by FluidSynth"));
}

void TstFrmMain::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(bool, enabled);
    QFETCH(bool, hidden);
    QFETCH(QString, text);

    QWidget* w = control(name);
    QVERIFY(w);
    QCOMPARE(w->geometry(), place);
    QCOMPARE(w->isEnabled(), enabled);
    // isHidden rather than isVisible: the window itself has not been shown, so isVisible would be
    // false for every control.
    QCOMPARE(w->isHidden(), hidden);
    // Only buttons and labels have a text to compare; for the lists and the bar the row's text is
    // left unused.
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QCOMPARE(button->text(), text);
        QVERIFY(!button->isDefault() && !button->autoDefault());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        QCOMPARE(label->text(), text);
    }
}

void TstFrmMain::labelLooks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<bool>("opaque");
    QTest::addColumn<int>("frame");

    const int centre = Qt::AlignCenter;
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    // frameStyle returns shape and shadow combined, so even a label without a frame has to be
    // compared with Plain included.
    const int none = QFrame::NoFrame | QFrame::Plain;
    QTest::newRow("LblTemps") << "LblTemps" << centre << false << none;
    QTest::newRow("TpsDebut") << "TpsDebut" << left << false << none;
    QTest::newRow("TpsEnCours") << "TpsEnCours" << centre << false << none;
    QTest::newRow("TpsFin") << "TpsFin" << right << false << none;
    QTest::newRow("LblName") << "LblName" << centre << true << (QFrame::Panel | QFrame::Sunken);
    QTest::newRow("LblCopyrights") << "LblCopyrights" << centre << false << none;
}

void TstFrmMain::labelLooks()
{
    QFETCH(QString, name);
    QFETCH(int, alignment);
    QFETCH(bool, opaque);
    QFETCH(int, frame);

    auto* label = qobject_cast<QLabel*>(control(name));
    QVERIFY(label);
    QCOMPARE(int(label->alignment()), alignment);
    // A label that does not fill its background lets the window's mosaic show through; only
    // LblName fills its own.
    QCOMPARE(label->autoFillBackground(), opaque);
    QCOMPARE(label->frameStyle(), frame);
}

// The family column is what the control asks for; faces lists what the system may really supply,
// so the test also passes where the named fonts are not installed.
void TstFrmMain::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<int>("weight");
    QTest::addColumn<QStringList>("faces"); // the named face, or what stands in for it

    const QStringList narrow = {"Arial Narrow", "Liberation Sans Narrow", "DejaVu Sans Condensed"};
    const QStringList abadi = {"Abadi MT Condensed Extra Bold", "Liberation Sans Narrow",
                               "DejaVu Sans Condensed"};
    const QStringList sans = {"MS Sans Serif", "Liberation Sans", "DejaVu Sans"};
    for (int i = 0; i < 6; ++i) {
        const QString cmd = QString("Cmd(%1)").arg(i);
        QTest::newRow(qPrintable(cmd)) << cmd << "Arial Narrow" << 13 << int(QFont::Bold) << narrow;
    }
    QTest::newRow("drvList") << "drvList"
                             << "Arial Narrow" << 11 << int(QFont::Normal) << narrow;
    QTest::newRow("dirList") << "dirList"
                             << "Arial Narrow" << 11 << int(QFont::Normal) << narrow;
    QTest::newRow("filList") << "filList"
                             << "MS Sans Serif" << 11 << int(QFont::Normal) << sans;
    QTest::newRow("LblTemps") << "LblTemps"
                              << "MS Sans Serif" << 11 << int(QFont::Normal) << sans;
    for (const char* tps : {"TpsDebut", "TpsEnCours", "TpsFin"}) {
        QTest::newRow(tps) << tps << "MS Sans Serif" << 11 << int(QFont::Bold) << sans;
    }
    QTest::newRow("LblName") << "LblName"
                             << "Abadi MT Condensed Extra Bold" << 16 << int(QFont::ExtraBold)
                             << abadi;
    QTest::newRow("LblCopyrights") << "LblCopyrights"
                                   << "MS Sans Serif" << 11 << int(QFont::Normal) << sans;
}

void TstFrmMain::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pixelSize);
    QFETCH(int, weight);
    QFETCH(QStringList, faces);

    const QFont font = control(name)->font();
    QCOMPARE(font.family(), family);
    QCOMPARE(font.pixelSize(), pixelSize);
    QCOMPARE(int(font.weight()), weight);
    // QFont keeps the family that was requested, while QFontInfo tells which one was found.
    const QString resolved = QFontInfo(font).family();
    QVERIFY2(faces.contains(resolved), qPrintable(resolved));
}

void TstFrmMain::tabCycle_data()
{
    QTest::addColumn<bool>("allEnabled");
    QTest::addColumn<QStringList>("cycle");

    // Stop and the three track buttons are disabled until something plays, so Tab skips them. The
    // first name is repeated at the end to show that the cycle closes.
    QTest::newRow("at start: disabled buttons passed over")
        << false << QStringList{"Cmd(0)", "Cmd(2)", "drvList", "dirList", "filList", "Cmd(0)"};
    QTest::newRow("every button enabled: the design's tab order")
        << true << QStringList{"Cmd(0)",  "Cmd(1)", "Cmd(2)", "drvList", "dirList",
                               "filList", "Cmd(3)", "Cmd(4)", "Cmd(5)",  "Cmd(0)"};
}

void TstFrmMain::tabCycle()
{
    QFETCH(bool, allEnabled);
    QFETCH(QStringList, cycle);

    if (allEnabled) {
        // Enabled directly, without a track, so that only the tab order is tested.
        for (QPushButton* b : m_frm->Cmd) {
            b->setEnabled(true);
        }
    }
    m_frm->Load();
    m_frm->show();
    // Until the window is active there is no focus widget, and tabCycle would note "nothing".
    QVERIFY(QTest::qWaitForWindowActive(m_frm.get()));
    // The colons reach the helper above; the plain name means this member function.
    QCOMPARE(::tabCycle(*m_frm, int(cycle.size())), cycle);
}

void TstFrmMain::stacking_data()
{
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<QString>("top");

    // Points where two controls overlap, and which one is seen there.
    QTest::newRow("Start | Stop") << QPoint(96, 160) << "Cmd(1)";
    QTest::newRow(">> | |<") << QPoint(72, 200) << "Cmd(5)";
    QTest::newRow("|< | >|") << QPoint(120, 200) << "Cmd(3)";
    // The clock covers y 168 to 184 and Quit begins at 184, so they share a single row. The next
    // point is one pixel higher, where only the clock lies.
    QTest::newRow("Quit over the clock's bottom row") << QPoint(248, 184) << "Cmd(2)";
    QTest::newRow("the clock above Quit") << QPoint(248, 183) << "LblTemps";
}

void TstFrmMain::stacking()
{
    QFETCH(QPoint, point);
    QFETCH(QString, top);
    QWidget* w = m_frm->childAt(point);
    // childAt returns the innermost widget, which may be a part of a control, so this climbs to
    // the window's direct child, the one that bears the name.
    while (w && w->parentWidget() != m_frm.get()) {
        w = w->parentWidget();
    }
    if (!w)
        QFAIL("no control there");
    QCOMPARE(w->objectName(), top);
}

void TstFrmMain::labelsLieBeneathEveryOtherControl()
{
    bool otherSeen = false;
    for (QObject* child : m_frm->children()) { // bottom to top
        if (!child->isWidgetType()) {
            continue;
        }
        const bool label = qobject_cast<QLabel*>(child) != nullptr;
        // Once another control has been met, a label further on in the list would lie above it.
        // This is why Quit covers the clock's bottom row.
        QVERIFY2(!(label && otherSeen), qPrintable(child->objectName()));
        otherSeen = otherSeen || !label;
    }
}

void TstFrmMain::backgroundIsTheStretchedMosaic()
{
    const QImage picture(":/background.png");
    QCOMPARE(picture.size(), QSize(200, 132));
    QCOMPARE(picture.format(), QImage::Format_Indexed8);
    QVERIFY(picture.colorCount() <= 256);
    // Sums red, green and blue over the whole picture. The means must come within 3 of 123, 180
    // and 219, which catches a wrong or badly converted picture.
    double sum[3] = {};
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb c = picture.pixel(x, y);
            sum[0] += qRed(c);
            sum[1] += qGreen(c);
            sum[2] += qBlue(c);
        }
    }
    const double n = picture.width() * picture.height();
    QVERIFY(std::abs(sum[0] / n - 123) < 3);
    QVERIFY(std::abs(sum[1] / n - 180) < 3);
    QVERIFY(std::abs(sum[2] / n - 219) < 3);

    // Mid-tile points of the picture, found on the window where it is stretched to.
    const QImage shown = m_frm->grab().toImage();
    // The picture is stretched by 1.725 across and about 2.553 down, with no regard for its
    // proportions.
    const double sx = 345.0 / 200, sy = 337.0 / 132;
    // One point near each corner. On the window they fall outside x 16 to 328, the span of the
    // controls, so nothing covers the background there.
    for (const QPoint source : {QPoint(2, 2), QPoint(197, 2), QPoint(2, 127), QPoint(197, 127)}) {
        // Adding half a step aims at the middle of the stretched pixel. Source (2, 2) gives 3.45 +
        // 0.86 and 5.11 + 1.28, so window pixel (4, 6).
        const QPoint onWindow(int(source.x() * sx + sx / 2), int(source.y() * sy + sy / 2));
        QCOMPARE(QColor(shown.pixel(onWindow)), QColor(picture.pixel(source)));
    }
}

void TstFrmMain::iconIsBlackOnOpaqueWhite()
{
    const QImage icon = m_frm->windowIcon().pixmap(32, 32).toImage();
    QCOMPARE(icon.size(), QSize(32, 32));
    int black = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb c = icon.pixel(x, y);
            QCOMPARE(qAlpha(c), 255);
            // Pure black or white only: a smoothed or rescaled icon would bring in greys and fail.
            QVERIFY(c == qRgb(0, 0, 0) || c == qRgb(255, 255, 255));
            black += c == qRgb(0, 0, 0);
        }
    }
    // Out of 1024 pixels, so roughly a tenth to two fifths of the square.
    QVERIFY(black > 100 && black < 400); // a drawing, not an empty or a filled square
}

void TstFrmMain::loadCentresBeforeShowing()
{
    m_frm->Load();
    QVERIFY(!m_frm->isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint offset = m_frm->frameGeometry().center() - screen.center();
    // Centres are whole pixels, so a rectangle with an even side has its centre rounded; one pixel
    // off is allowed for that.
    QVERIFY2(std::abs(offset.x()) <= 1 && std::abs(offset.y()) <= 1,
             qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
    QCOMPARE(m_frm->MMC->Mode(), Mmc::ModeNotOpen);
}

void TstFrmMain::clockIsEmptyUntilTheFirstTick()
{
    QVERIFY(m_frm->TimerHorloge->isActive());
    QCOMPARE(m_frm->TimerHorloge->interval(), 1000);
    QVERIFY(m_frm->LblTemps->text().isEmpty());

    // The time is read before and after the tick because it may change in between; the label may
    // show either.
    const QString before = ClockText(QTime::currentTime(), QLocale::system());
    // Sends the timer's signal at once instead of waiting a second. timeout is a private signal,
    // so it cannot be emitted directly from outside.
    QVERIFY(QMetaObject::invokeMethod(m_frm->TimerHorloge, "timeout"));
    const QString after = ClockText(QTime::currentTime(), QLocale::system());
    const QString shown = m_frm->LblTemps->text();
    QVERIFY2(shown == before || shown == after, qPrintable(shown));
}

// In real time: the window made halfway through a second, its clock label changes within a
// few tens of milliseconds of each of the next seconds.
void TstFrmMain::clockChangesOnTheSecond()
{
    m_frm.reset();
    // Waits for the stretch from 500 to 599 ms of a second. A timer that just ran a second at a
    // time from the window's creation would then tick near the half second and be noted as late.
    QTRY_VERIFY_WITH_TIMEOUT(QTime::currentTime().msec() / 100 == 5, 2000);
    m_frm = std::make_unique<FrmMain>(quietOptions());

    QStringList late;
    QString shown = m_frm->LblTemps->text();
    for (int ticks = 0; ticks < 3;) {
        // Runs the event loop, without which the timer could not fire, and returns often enough to
        // see a change almost at once.
        QTest::qWait(1);
        if (m_frm->LblTemps->text() != shown) {
            const QTime now = QTime::currentTime();
            shown = m_frm->LblTemps->text();
            QCOMPARE(shown, ClockText(now, QLocale::system()));
            // A change more than 150 ms into the second is collected rather than failed on the
            // spot, so that the message can list all the late ones.
            if (now.msec() > 150) {
                late << QString::number(now.msec());
            }
            ++ticks;
        }
    }
    QVERIFY2(late.isEmpty(), qPrintable("changed late in the second, ms: " + late.join(' ')));
}

void TstFrmMain::progressLabelsKeepTheirEdge_data()
{
    QTest::addColumn<bool>("shown");
    QTest::newRow("before the window is shown") << false;
    QTest::newRow("on the shown window") << true;
}

void TstFrmMain::progressLabelsKeepTheirEdge()
{
    QFETCH(bool, shown);
    if (shown) {
        m_frm->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_frm.get()));
    }
    for (const QString& text : QStringList{"0 %", "100 %", "42.0 %", "100.0 %"}) {
        for (QLabel* label : {m_frm->TpsDebut, m_frm->TpsEnCours, m_frm->TpsFin}) {
            label->setText(text);
            // Checked with no event loop in between: the label must take its new size as the text
            // is set.
            QCOMPARE(label->size(), label->sizeHint());
        }
        QCOMPARE(m_frm->TpsDebut->x(), 16);
        // The right edge stays at 323 + 5 = 328, the design's, so TpsFin grows to the left.
        QCOMPARE(m_frm->TpsFin->x() + m_frm->TpsFin->width(), 328);
        // Twice the centre avoids halves. An odd width of 41 at x 150 gives 341, exactly the
        // design's centre; an even width of 40 at x 150 gives 340, since 170.5 cannot be met in
        // whole pixels.
        const int twiceCentre = 2 * m_frm->TpsEnCours->x() + m_frm->TpsEnCours->width();
        QVERIFY(twiceCentre == 341 || twiceCentre == 340); // 170.5, or half a pixel left
        QCOMPARE(m_frm->TpsEnCours->y(), 240);
    }
    // An emptied label returns to its design rectangle instead of shrinking to fit no text.
    m_frm->TpsFin->setText("");
    QCOMPARE(m_frm->TpsFin->geometry(), QRect(323, 240, 5, 13));
}

void TstFrmMain::longTrackNameShowsItsBeginning()
{
    // Dots, then capitals: centred and cut at both ends, only capitals would show.
    m_frm->LblName->setText(QString(40, u'.') + QString(80, u'M'));
    const QImage shown = m_frm->LblName->grab().toImage();
    int dark = 0;
    // Leaves out the two outermost pixels, so that the sunken frame's lines are not counted as
    // text.
    for (int y = 2; y < shown.height() - 2; ++y) {
        for (int x = 2; x < 40; ++x) {
            dark += qGray(shown.pixel(x, y)) < 128;
        }
    }
    QVERIFY2(dark < 120, qPrintable(QString::number(dark))); // dots: about 45; capitals: 260
}

// A name with a newline and a tab plays by its exact bytes and shows on one line.
void TstFrmMain::oddTrackNameShowsOnOneLineAndPlays()
{
    TempTree tree;
    MidiWriter w;
    w.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(192, 0, 60).endOfTrack();
    const QByteArray name = "two\nlines\tand a tab.mid";
    QVERIFY(tree.file("album/" + name, w.bytes()));
    QVERIFY(m_frm->MMC->waitUntilReady(10000));
    m_frm->Load();
    m_frm->show();
    m_frm->dirList->setPath(tree.path());

    QTest::mouseClick(m_frm->Cmd[0], Qt::LeftButton);

    // The newline and the tab are each shown as their one-character symbol, U+2424 and U+2409.
    // FileName below still has the raw bytes, since the file can be found only by those.
    QCOMPARE(m_frm->LblName->text(), QString::fromUtf16(u"two\u2424lines\u2409and a tab.mid"));
    QCOMPARE(m_frm->filList->model()->index(0, 0).data().toString(), m_frm->LblName->text());
    QCOMPARE(m_frm->MMC->FileName(), tree.path("album/" + name));
    QCOMPARE(m_frm->MMC->Mode(), Mmc::ModePlaying);
    // The symbols are drawn, not shown as empty boxes.
    QCOMPARE(missingGlyphs(m_frm->LblName->text(), m_frm->LblName->font()), QString());
    QCOMPARE(missingGlyphs(m_frm->filList->model()->index(0, 0).data().toString(),
                           m_frm->filList->font()),
             QString());
}

// With the colour emoji font that the setup installs, an emoji in a name is drawn as the
// picture, not as an empty box in the text's colour.
void TstFrmMain::emojiShowInColour()
{
    // Both characters lie beyond U+FFFF, so each takes two UTF-16 units; a name handled unit by
    // unit would not draw them.
    m_frm->LblName->setText(QString::fromUtf16(u"\U0001F3B5 \U0001F600"));
    const QImage shown = m_frm->LblName->grab().toImage();
    int coloured = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            // Greys have no saturation and do not count, so plain text or an empty box in grey or
            // black adds nothing.
            coloured += c.hsvSaturation() > 100 && c.value() > 60;
        }
    }
    QVERIFY2(coloured > 20, qPrintable(QString::number(coloured)));
}

void TstFrmMain::afficheBarResetsTheDisplay()
{
    // Starts from the state of a track partly played, so that the reset can be seen. The middle
    // label keeps its "64.0 %": AfficheBar leaves it alone.
    m_frm->BarPosition->setValue(640.25);
    m_frm->TpsEnCours->setText("64.0 %");
    m_frm->AfficheBar();
    QCOMPARE(m_frm->BarPosition->value(), 0.0);
    QVERIFY(!m_frm->BarPosition->isHidden());
    QCOMPARE(m_frm->TpsDebut->text(), QString("0 %"));
    QCOMPARE(m_frm->TpsFin->text(), QString("100 %"));
    QCOMPARE(m_frm->TpsEnCours->text(), QString("64.0 %"));
}

void TstFrmMain::playMidiPlaysFromTheStart()
{
    TempTree tree;
    MidiWriter song;
    song.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
    const QByteArray path = tree.path("Chansons \xe9t\xe9/Tr\xe8s bien.mid"); // not UTF-8
    QVERIFY(tree.file("Chansons \xe9t\xe9/Tr\xe8s bien.mid", song.bytes()));
    QVERIFY(m_frm->MMC->waitUntilReady(30000));
    m_frm->Load();

    // The second round plays the same file after it was closed partway, and must again begin at 0
    // rather than where the first stopped.
    for (int round = 0; round < 2; ++round) {
        // A marker text: finding it unchanged after PlayMidi shows that starting a track does not
        // write the middle label.
        m_frm->TpsEnCours->setText("33.3 %");
        m_frm->PlayMidi(path);
        QCOMPARE(m_frm->MMC->FileName(), path);
        QCOMPARE(m_frm->MMC->Mode(), Mmc::ModePlaying);
        QCOMPARE(m_frm->MMC->Position(), 0);
        QVERIFY(!m_frm->BarPosition->isHidden());
        QCOMPARE(m_frm->BarPosition->value(), 0.0);
        QCOMPARE(m_frm->TpsDebut->text(), QString("0 %"));
        QCOMPARE(m_frm->TpsFin->text(), QString("100 %"));
        QCOMPARE(m_frm->TpsEnCours->text(), QString("33.3 %"));

        m_frm->MMC->advance(m_frm->MMC->sampleRate() / 10); // played a little
        QVERIFY(m_frm->MMC->Position() > 0);
        m_frm->MCISilence();
        QCOMPARE(m_frm->MMC->Mode(), Mmc::ModeNotOpen);
    }
}

void TstFrmMain::mciSilenceClosesATrackAtItsEnd()
{
    TempTree tree;
    MidiWriter song;
    song.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(48, 0, 60).endOfTrack();
    QVERIFY(tree.file("short.mid", song.bytes()));
    QVERIFY(m_frm->MMC->waitUntilReady(30000));
    m_frm->Load();
    m_frm->PlayMidi(tree.path("short.mid"));
    // At most 40 steps of a tenth of a second, so 4 seconds of sound, stopping as soon as the
    // track is no longer playing. The limit keeps the loop from running on if it never ends.
    for (int i = 0; i < 40 && m_frm->MMC->Mode() == Mmc::ModePlaying; ++i) {
        m_frm->MMC->advance(m_frm->MMC->sampleRate() / 10);
    }
    const qint32 atEnd = m_frm->MMC->Mode();
    // At its end the track has stopped but is still open, which leaves MCISilence something to
    // close.
    QVERIFY(atEnd != Mmc::ModePlaying && atEnd != Mmc::ModeNotOpen);
    m_frm->MCISilence();
    QCOMPARE(m_frm->MMC->Mode(), Mmc::ModeNotOpen);
    m_frm->MCISilence(); // nothing open: nothing to do
    QCOMPARE(m_frm->MMC->Mode(), Mmc::ModeNotOpen);
}

void TstFrmMain::trackPlaysOnWhenItsFolderGoes_data()
{
    QTest::addColumn<bool>("unmounted"); // else removed
    QTest::newRow("the album removed") << false;
    QTest::newRow("its tmpfs unmounted") << true;
}

// The lists move up to a folder that exists; the track goes on from memory.
void TstFrmMain::trackPlaysOnWhenItsFolderGoes()
{
    QFETCH(bool, unmounted);
    TempTree tree;
    QVERIFY(tree.mkdir("music"));
    const QByteArray music = tree.path("music");
    // Mounting usually needs privileges, so a refusal skips the row instead of failing it. In the
    // other row the call is not made at all.
    if (unmounted && ::mount("quavorin-test", music.constData(), "tmpfs", 0, "size=1m") != 0) {
        QSKIP("mounting a tmpfs is not permitted here: left out");
    }
    // Takes the mount away if the test returns early. It is declared after the tree and so runs
    // before the tree is destroyed, and MNT_DETACH works even while the window still has the
    // folder in use.
    const auto unmount = qScopeGuard([&] {
        if (unmounted) {
            ::umount2(music.constData(), MNT_DETACH);
        }
    });
    MidiWriter w;
    w.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(1920, 0, 60).endOfTrack();
    QVERIFY(tree.file("music/album/song.mid", w.bytes()));
    FrmMainOptions options = FrmMainOptions::manualClock();
    options.volumes = nullptr; // the machine's own mounts
    // Replaces the window made by init, whose only volume is the root.
    m_frm = std::make_unique<FrmMain>(options);
    QVERIFY(m_frm->MMC->waitUntilReady(10000));
    m_frm->Load();
    m_frm->show();
    m_frm->dirList->setPath(music);
    QTest::mouseClick(m_frm->Cmd[0], Qt::LeftButton);
    QCOMPARE(m_frm->dirList->Path(), tree.path("music/album"));
    QCOMPARE(m_frm->MMC->Mode(), Mmc::ModePlaying);

    if (unmounted) {
        // A plain umount is refused while anything on the volume is open, so success also shows
        // that neither the player nor the lists hold a file or folder there.
        QCOMPARE(::umount(music.constData()), 0);
    } else {
        QVERIFY(tree.remove("music/album"));
    }

    // The lists learn of the loss only once the event loop runs, so this retries for a while. The
    // folder "music" is still there in both rows: after the unmount it is the empty folder that
    // lay beneath the mount.
    QTRY_COMPARE(m_frm->dirList->Path(), music);
    QCOMPARE(m_frm->filList->Path(), music);
    QCOMPARE(m_frm->dirList->ListCount(), qint16(0));
    QCOMPARE(m_frm->MMC->Mode(), Mmc::ModePlaying);
    QCOMPARE(m_frm->MMC->FileName(), tree.path("music/album/song.mid"));
    // ModePlaying alone would not show that sound still comes; the position has to move on as
    // well.
    const auto before = m_frm->MMC->Position();
    m_frm->MMC->advance(m_frm->MMC->sampleRate() / 10);
    QVERIFY(m_frm->MMC->Position() > before);
}

void TstFrmMain::closingTheWindowEndsTheProgram()
{
    m_frm->Load();
    m_frm->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frm.get()));
    // Runs as soon as the loop below has started; closed before that, the window would have no
    // running loop to end.
    QTimer::singleShot(0, m_frm.get(), [this] { m_frm->close(); });
    // A safety net only: the loop ends at once when closing ends the program.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
    // Closing ends the loop with 0 and the safety net with 1, so the result tells which of them
    // ended it.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!m_frm->isVisible());
}

QTEST_MAIN(TstFrmMain)
#include "tst_frmmain.moc"
