// The program's diagnostics as standard error would show them: the messages of the
// quavorin.* logging categories, caught by a message handler, one line each.
#include "dirlistbox.h"
#include "fluidlog.h"
#include "frmmain.h"
#include "logging.h"
#include "midiwriter.h"
#include "mmc.h"
#include "presetlistwriter.h"
#include "renderthread.h"
#include "soundfontwriter.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTest>

#include <fluidsynth.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// One caught line, with its category and text copied so that it can be read after the handler has
// returned.
struct Message
{
    QtMsgType type;
    QByteArray category;
    QString text;
};

// Filled from any thread: the SoundFont loads on a thread of its own.
std::mutex messagesMutex;
QList<Message> messages;

// Keeps the program's own lines only. Anything from another category, Qt's included, is dropped
// and not passed on to the previous handler, so the tests can count messages exactly. Qt calls the
// handler on whichever thread logs, hence the lock.
void catchMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // A null category becomes an empty one, which fails the prefix test below and is dropped.
    const QByteArray category(context.category ? context.category : "");
    if (!category.startsWith("quavorin."))
        return;
    std::lock_guard lock(messagesMutex);
    messages << Message{type, category, text};
}

// Returns a copy taken under the lock, so that a test can index it while another thread may still
// be logging.
QList<Message> caught()
{
    std::lock_guard lock(messagesMutex);
    return messages;
}

// For a failure's message: every line caught.
QByteArray lines(const QList<Message>& m)
{
    QByteArray out;
    for (const Message& line : m)
        out += line.category + ": " + line.text.toUtf8() + '\n';
    return out;
}

} // namespace

// QtTest runs init before and cleanup after each data row, so a row starts with no messages, no
// filter rules from the row before and the handler in place.
class TstDiagnostics : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void printablePath_data();
    void printablePath();
    void fileThatFailsToOpen_data();
    void fileThatFailsToOpen();
    void fileThatFailsToOpenIsQuietByDefault();
    void nextTrackThatFailsSaysSoInItsTurn();
    void folderThatCannotBeReadIsADebugLine();
    void soundFontFaultIsAWarning_data();
    void soundFontFaultIsAWarning();
    void fluidSynthErrorsAreLoggedOffTheAudioThreadOnly_data();
    void fluidSynthErrorsAreLoggedOffTheAudioThreadOnly();

private:
    // The window on a folder whose one subfolder holds `name` with `contents`; "Start" pressed.
    void start(const QByteArray& name, const QByteArray& contents);

    // Declared before the window, so that the folder outlives it; cleanup keeps the same order.
    std::unique_ptr<TempTree> tree;
    std::unique_ptr<FrmMain> frm;
    // The handler that was installed before init, put back by cleanup.
    QtMessageHandler previous = nullptr;
};

void TstDiagnostics::init()
{
    // Replaces the rules that an earlier test set, so that a test sees the default levels unless
    // it asks for more.
    QLoggingCategory::setFilterRules(QString());
    {
        std::lock_guard lock(messagesMutex);
        messages.clear();
    }
    previous = qInstallMessageHandler(catchMessage);
}

void TstDiagnostics::cleanup()
{
    // The window goes first, while its folder still exists and the handler is still in place, so
    // whatever it logs on closing is not printed.
    frm.reset();
    tree.reset();
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
}

void TstDiagnostics::start(const QByteArray& name, const QByteArray& contents)
{
    tree = std::make_unique<TempTree>();
    QVERIFY(tree->isValid());
    QVERIFY(tree->file("X/" + name, contents));
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    // The tree's root holds only X, and X only this file, so there is nothing else that Start
    // could choose.
    frm->dirList->setPath(tree->path());
    frm->Cmd_Click(0);
    // Holds for a file that cannot be opened too: the callers go on to find ModeNotOpen while
    // FileName still names it.
    QCOMPARE(frm->MMC->FileName(), tree->path("X/" + name));
}

// The rule the rows spell out: valid UTF-8 stays as it is, while control characters, backslashes
// and bytes that are not valid UTF-8 become \x and two upper-case hex digits, one group for each
// byte.
void TstDiagnostics::printablePath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("printed");

    QTest::newRow("plain") << QByteArray("/music/a b.mid") << "/music/a b.mid";
    QTest::newRow("UTF-8") << QByteArray("/m\xC3\xBCsik/\xE2\x99\xAB.kar")
                           << QString::fromUtf8("/m\xC3\xBCsik/\xE2\x99\xAB.kar");
    QTest::newRow("four-byte UTF-8")
        << QByteArray("\xF0\x9F\x8E\xB5") << QString::fromUtf8("\xF0\x9F\x8E\xB5");
    QTest::newRow("Latin-1 byte") << QByteArray("/caf\xE9.mid") << "/caf\\xE9.mid";
    QTest::newRow("newline") << QByteArray("two\nlines") << "two\\x0Alines";
    QTest::newRow("escape") << QByteArray("\x1B[31mred") << "\\x1B[31mred";
    QTest::newRow("DEL") << QByteArray("a\x7F") << "a\\x7F";
    // The name is a, a backslash, then x41. Escaping the backslash itself keeps it from reading
    // like an escaped byte 41.
    QTest::newRow("backslash") << QByteArray("a\\x41") << "a\\x5Cx41";
    // U+009B is valid UTF-8 but a control character, so both its bytes are escaped. The literal is
    // split because a hex escape takes in every hex digit that follows, and the b would become
    // part of it.
    QTest::newRow("C1 control") << QByteArray("a\xC2\x9B"
                                              "b")
                                << "a\\xC2\\x9Bb";
    // C0 AF would be a two-byte spelling of the slash, which UTF-8 forbids, so neither byte is
    // decoded.
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << "\\xC0\\xAF";
    // These bytes would decode to U+D800, half of a surrogate pair, which is not a character in
    // UTF-8.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << "\\xED\\xA0\\x80";
    // E2 announces three bytes and only two are there; both are escaped.
    QTest::newRow("cut short at the end") << QByteArray("x\xE2\x82") << "x\\xE2\\x82";
    // Here a plain letter follows E2, so only E2 is escaped and reading resumes at the a. The
    // literal is split for the same reason as in the C1 row.
    QTest::newRow("cut short by ASCII") << QByteArray("\xE2"
                                                      "ab")
                                        << "\\xE2ab";
    QTest::newRow("empty") << QByteArray() << "";
}

void TstDiagnostics::printablePath()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, printed);
    // The colons are needed: inside the class the plain name means this test, not the function it
    // tests.
    QCOMPARE(::printablePath(path), printed);
}

void TstDiagnostics::fileThatFailsToOpen_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("printed");

    QTest::newRow("plain") << QByteArray("bad.mid") << "bad.mid";
    QTest::newRow("not UTF-8") << QByteArray("b\xE9.mid") << "b\\xE9.mid";
    QTest::newRow("newline") << QByteArray("two\nlines.mid") << "two\\x0Alines.mid";
}

void TstDiagnostics::fileThatFailsToOpen()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, printed);

    // Set before start, because the line is logged while start presses the button. Without the
    // rule nothing arrives, as fileThatFailsToOpenIsQuietByDefault shows.
    QLoggingCategory::setFilterRules("quavorin.file.info=true");
    start(name, "not a MIDI file");
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);

    const QList<Message> m = caught();
    QCOMPARE(m.size(), 1);
    QCOMPARE(m[0].type, QtInfoMsg);
    QCOMPARE(m[0].category, QByteArray("quavorin.file"));
    // Only the folder part goes through printablePath here; the file name's escaped form comes
    // from the row, written out by hand.
    QCOMPARE(m[0].text, "cannot play " + ::printablePath(tree->path("X/")) + printed +
                            ": not a MIDI file with a playable track");

    // The window itself says nothing: no dialog, nothing but the window.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // Qt may keep hidden top-level widgets of its own, so only visible ones count.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(w == frm.get() || !w->isVisible());
}

void TstDiagnostics::fileThatFailsToOpenIsQuietByDefault()
{
    start("bad.mid", "MThd but nothing more");
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    QVERIFY(caught().isEmpty());
}

// The track drawn to follow is read ahead while the one before plays: a damaged one says
// nothing then, and its one line when ">|" comes to it.
void TstDiagnostics::nextTrackThatFailsSaysSoInItsTurn()
{
    QLoggingCategory::setFilterRules("quavorin.file.info=true");
    tree = std::make_unique<TempTree>();
    QVERIFY(tree->isValid());
    MidiWriter good;
    good.track().noteOn(0, 0, 60, 100).noteOff(960, 0, 60);
    QVERIFY(tree->file("X/a good.mid", good.endOfTrack().bytes()));
    QVERIFY(tree->file("X/b bad.mid", "MThd but nothing more"));
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    // The first of the two, then the other.
    bool second = false;
    // The flag flips before it is tested, so the calls return 0.0, 0.6, 0.0 and so on. With two
    // files, 0.0 picks "a good.mid" and 0.6 picks "b bad.mid".
    frm->Random.setSource([&second] { return (second = !second) ? 0.0f : 0.6f; });
    frm->dirList->setPath(tree->path());
    QTest::mouseClick(frm->Cmd[Transport::Start], Qt::LeftButton);
    QCOMPARE(frm->MMC->FileName(), tree->path("X/a good.mid"));
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
    // Without this wait the check for silence could pass merely because the damaged file had not
    // been read yet.
    QVERIFY(frm->MMC->waitForReadAhead(10000));
    // A tenth of a second of sound, so that the track is under way when the messages are checked.
    frm->MMC->advance(frm->MMC->sampleRate() / 10);
    QVERIFY2(caught().isEmpty(), lines(caught()).constData());

    QTest::mouseClick(frm->Cmd[Transport::Next], Qt::LeftButton);
    QCOMPARE(frm->MMC->FileName(), tree->path("X/b bad.mid"));
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    const QList<Message> m = caught();
    QVERIFY2(m.size() == 1, lines(m).constData());
    QCOMPARE(m[0].text, "cannot play " + ::printablePath(tree->path("X/b bad.mid")) +
                            ": not a MIDI file with a playable track");
}

void TstDiagnostics::folderThatCannotBeReadIsADebugLine()
{
    TempTree root;
    QVERIFY(root.isValid());
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    // Turned on only after the window is built, so that debug lines from its own first folder
    // cannot be counted.
    QLoggingCategory::setFilterRules("quavorin.browser.debug=true");
    // Nothing in the tree is called "gone", so reading it fails with ENOENT. The expected text
    // takes strerror's wording, which can differ between systems.
    frm->dirList->setPath(root.path("gone"));

    const QList<Message> m = caught();
    QVERIFY2(m.size() == 1, lines(m).constData());
    QCOMPARE(m[0].type, QtDebugMsg);
    QCOMPARE(m[0].category, QByteArray("quavorin.browser"));
    QCOMPARE(m[0].text, "cannot read the folder " + ::printablePath(root.path("gone")) + ": " +
                            QString::fromLocal8Bit(std::strerror(ENOENT)));
}

void TstDiagnostics::soundFontFaultIsAWarning_data()
{
    QTest::addColumn<QByteArray>("file"); // in the tree; empty: none
    QTest::addColumn<QByteArray>("contents");

    QTest::addColumn<QString>("says");

    QTest::newRow("missing") << QByteArray() << QByteArray() << "%1 is not a SoundFont";
    QTest::newRow("not a SoundFont")
        << QByteArray("notes.sf2") << QByteArray("do re mi") << "%1 is not a SoundFont";
    // Twelve bytes with the tags of a SoundFont's RIFF header in their places, the dots where the
    // length belongs, and no content after them.
    QTest::newRow("damaged") << QByteArray("damaged.sf2") << QByteArray("RIFF....sfbk")
                             << "the SoundFont %1 is damaged (*)";
    // Laid out as a SoundFont, refused by FluidSynth, which says why in lines of its own; they
    // are folded into the one line.
    QTest::newRow("refused by FluidSynth")
        << QByteArray("refused.sf2") << soundFontFile(presetListBody(6, 3, 4, "bag back"))
        << "cannot load the SoundFont %1 (*)";
}

void TstDiagnostics::soundFontFaultIsAWarning()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, contents);
    QFETCH(QString, says);

    TempTree fonts;
    if (!file.isEmpty())
        QVERIFY(fonts.file(file, contents));
    // In the "missing" row no file is written, and the path names one that does not exist.
    const QByteArray path = fonts.path(file.isEmpty() ? QByteArray("none.sf2") : file);
    Mmc::Options options;
    options.output = Mmc::Output::Manual;
    options.soundFont = QFile::decodeName(path);
    Mmc mmc(options);
    QVERIFY(mmc.waitUntilReady(10000));
    QVERIFY(!mmc.hasSoundFont());

    // Shown by default: without a SoundFont the jukebox is silent.
    const QList<Message> m = caught();
    QVERIFY2(m.size() == 1, lines(m).constData());
    QCOMPARE(m[0].type, QtWarningMsg);
    QCOMPARE(m[0].category, QByteArray("quavorin.sound"));
    // "*" stands for FluidSynth's own words.
    const QStringList parts = (says.arg(::printablePath(path)) + "; playing silently").split('*');
    QVERIFY2(m[0].text.startsWith(parts.first()) && m[0].text.endsWith(parts.last()) &&
                 (parts.size() == 2 || m[0].text == parts.first()),
             qPrintable(m[0].text));
}

void TstDiagnostics::fluidSynthErrorsAreLoggedOffTheAudioThreadOnly_data()
{
    QTest::addColumn<bool>("audioThread");
    QTest::addColumn<int>("lines");

    QTest::newRow("another thread") << false << 1;
    QTest::newRow("the audio thread") << true << 0;
}

void TstDiagnostics::fluidSynthErrorsAreLoggedOffTheAudioThreadOnly()
{
    QFETCH(bool, audioThread);
    // This number hides the function lines within the test.
    QFETCH(int, lines);

    FluidLog::install();
    std::thread thread([audioThread] {
        if (audioThread)
            RenderThread::mark();
        fluid_log(FLUID_ERR, "a test error");
    });
    // The thread has ended before the messages are counted, so a line it logs itself cannot turn
    // up after a count of zero.
    thread.join();
    const QList<Message> m = caught();
    QCOMPARE(m.size(), lines);
    if (lines > 0) {
        QCOMPARE(m[0].type, QtWarningMsg);
        QCOMPARE(m[0].category, QByteArray("quavorin.sound"));
        QCOMPARE(m[0].text, QString("fluidsynth: a test error"));
    }
}

QTEST_MAIN(TstDiagnostics)
#include "tst_diagnostics.moc"
