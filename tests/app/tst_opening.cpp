// Opening songs from outside the window, with the real window on the manual clock: files given
// to play, files and folders dropped from a file manager, OpenUri on a private session bus, and
// a second start of the program that hands its files to this one.
#include "dirlistbox.h"
#include "frmmain.h"
#include "mediacontrols.h"
#include "midiwriter.h"
#include "mmc.h"
#include "opening.h"
#include "paths.h"
#include "rawarguments.h"
#include "sessionbus.h"
#include "temptree.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Runs Qt Test cases that hand songs to a FrmMain and check what it then opens, shows and plays.
// Before a case, init() builds the window on a manual clock and a MediaControls that takes the
// player's name on a private session bus. Files reach the window through playFiles(), synthetic
// drag events, OpenUri calls from other connections, or the real program run as a child process.
// Cases on the window step time with play() and compare playing(), running() and the folder shown.
// Cases where a child must be the jukebox first drop the MediaControls to free the name, then ask
// over the bus.
const QString Player = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Takes every call to its path and answers none; `called` says whether one came.
class Silent : public QDBusVirtualObject
{
public:
    // Set from handleMessage() and polled by the test, which ends the holder's connection once the
    // hand-over call has arrived.
    bool called = false;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override
    {
        // Returning true tells Qt that the message is dealt with, so Qt sends no error reply of
        // its own. The caller is left waiting until this connection goes away.
        called = true;
        return true;
    }
};

// Keeps the closing slash: "/m/B/x.kar" gives "/m/B/". Without a slash lastIndexOf() gives -1, so
// left(0) returns an empty array.
QByteArray folderOf(const QByteArray& path)
{
    return path.left(path.lastIndexOf('/') + 1);
}

} // namespace

// Member order matters, as destruction runs backwards: controls goes before frm, which it was
// built on, and the three connections drop their references before bus ends and busDir is removed.
// The tree and the bus serve the whole run, while frm and controls are made anew for each case.
class TstOpening : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void givenFilesPlayInOrderEachOnceThenStop();
    void stopEndsTheGivenFilesAndStartScansAgain();
    void filesGivenWhileRunningPlayAtOnce();
    void pathsAreCheckedAsTheCommandLineChecksThem_data();
    void pathsAreCheckedAsTheCommandLineChecksThem();
    void fileUrlsGiveTheirNativePath_data();
    void fileUrlsGiveTheirNativePath();
    void dropOpensWhatTheCommandLineOpens_data();
    void dropOpensWhatTheCommandLineOpens();
    void dragOfNoLocalFileIsRefused();
    void openUriFromOneCallerAddsFromAnotherReplaces();
    void openUriRefusesWhatItCannotOpen_data();
    void openUriRefusesWhatItCannotOpen();
    void secondStartHandsOver_data();
    void secondStartHandsOver();
    void aStartThatGetsNoAnswerIsAJukeboxOfItsOwn();
    void twoStartsAtOnceMakeOneJukebox();
    void askedAsSoonAsItsNameComesItAnswers();
    void aHolderThatEndsWhenHandedToLeavesItsName();

private:
    // Moves the manual clock in slices of a hundredth of a second, so play(500) makes 50 calls of
    // advance(). A time that is no multiple of 10 is rounded up: 25 takes three slices, or 30 ms.
    void play(int ms)
    {
        for (int done = 0; done < ms; done += 10)
            frm->MMC->advance(frm->MMC->sampleRate() / 100);
    }
    // The mode is asked first, so an empty result means that nothing is open, whatever FileName()
    // would say then. A single comparison can thus check both "nothing plays" and "this file
    // plays".
    QByteArray playing() const
    {
        return frm->MMC->Mode() == Mmc::ModeNotOpen ? QByteArray() : frm->MMC->FileName();
    }
    bool running() const { return frm->transport().running(); }
    void drop(const QList<QUrl>& urls);
    // The program on this test's session bus, offscreen.
    void start(QProcess& program, const QList<QByteArray>& args, const QByteArray& folder = {});
    // The URL of the track that the holder of the player's name says it plays, and its Quit.
    QString playingOnTheBus();
    QDBusMessage quitOnTheBus();

    TempTree tree;
    // Paths are kept as bytes, not QString, because the name of two holds the byte E9, which is
    // not valid UTF-8 there and could be lost in a conversion.
    QByteArray one, two, three, bad;
    // For the program's own clock, which runs on while the test waits: a track that lasts.
    QByteArray lasting;
    QTemporaryDir busDir;
    PrivateSessionBus bus;
    // A QDBusConnection made from an empty name is a placeholder that is not connected.
    // initTestCase() replaces it when the bus has an address.
    QDBusConnection server{QString()};
    QDBusConnection client{QString()};
    QDBusConnection other{QString()};
    std::unique_ptr<FrmMain> frm;
    std::unique_ptr<MediaControls> controls;
};

// Builds the shared songs and connections. A track of oneNote(300) is over within play(500), which
// the cases rely on to step from one file to the next; lengthening the notes would mean
// lengthening those steps too.
void TstOpening::initTestCase()
{
    QVERIFY(tree.isValid());
    QVERIFY(tree.file("music/A/one.mid", MidiWriter::oneNote(300)));
    QVERIFY(tree.file("music/B/two \xE9.kar", MidiWriter::oneNote(300)));
    QVERIFY(tree.file("music/C/three.mid", MidiWriter::oneNote(300)));
    // Has a MIDI file's suffix but not its content, so it is found out only by reading it, not by
    // its name.
    QVERIFY(tree.file("music/bad.mid", "not a MIDI file"));
    one = tree.path("music/A/one.mid");
    two = tree.path("music/B/two \xE9.kar");
    three = tree.path("music/C/three.mid");
    bad = tree.path("music/bad.mid");
    QVERIFY(tree.file("lasting/D/lasting.mid", MidiWriter::oneNote(60000)));
    lasting = tree.path("lasting/D/lasting.mid");

    QVERIFY(busDir.isValid());
    QString why;
    QVERIFY2(bus.start(busDir.path(), &why), qPrintable(why));
    // Three connection names give three separate bus clients. server carries the window's
    // MediaControls, while client and other are two distinct callers, which the OpenUri case
    // depends on.
    server = QDBusConnection::connectToBus(bus.address(), "quavorin");
    client = QDBusConnection::connectToBus(bus.address(), "client");
    other = QDBusConnection::connectToBus(bus.address(), "other");
    QVERIFY(server.isConnected() && client.isConnected() && other.isConnected());
}

// Qt keeps named connections in a list of its own, so they have to be taken out by name. The
// members still hold references, and a connection closes when the last of these is gone.
void TstOpening::cleanupTestCase()
{
    for (const char* name : {"quavorin", "client", "other"})
        QDBusConnection::disconnectFromBus(name);
}

// Waits for the player to be ready before loading the window, then shows "music", the folder that
// the cases take as their starting point.
void TstOpening::init()
{
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    frm->dirList->setPath(tree.path("music"));
    controls = std::make_unique<MediaControls>(*frm, server);
    // Proves that the window got the plain name and not one with an instance suffix. Otherwise
    // calls sent to ServiceName would reach something else or nobody.
    QCOMPARE(controls->serviceName(), QString(MediaControls::ServiceName));
}

// controls was given a reference to the window, so it goes first. Cases that have already reset it
// lose nothing, since resetting an empty unique_ptr does nothing.
void TstOpening::cleanup()
{
    controls.reset();
    frm.reset();
}

// Points the child at the private bus and keeps its runtime and config folders in busDir, away
// from those of the user. An empty folder leaves the working directory as inherited. Callers
// compare processId() with the program's process on the bus, so the shell started here has to
// become the program and not run it as a child.
void TstOpening::start(QProcess& program, const QList<QByteArray>& args, const QByteArray& folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", busDir.path());
    env.insert("XDG_CONFIG_HOME", busDir.path());
    program.setProcessEnvironment(env);
    if (!folder.isEmpty())
        program.setWorkingDirectory(QFile::decodeName(folder));
    // The arguments stay bytes up to rawArguments(), because QProcess takes them as QString, in
    // which a name with the byte E9 may not survive.
    program.start("sh", rawArguments(QUAVORIN_PROGRAM, args));
}

// Asks whoever holds the plain name for its Metadata. The value comes wrapped twice, as a
// QDBusVariant holding a QDBusArgument, and has to be cast to a map before the URL can be read.
// The call blocks without running events, so it suits a player in another process, not the window
// of this one.
QString TstOpening::playingOnTheBus()
{
    QDBusMessage get =
        QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                       "org.freedesktop.DBus.Properties", "Get");
    get << Player << "Metadata";
    const QVariant v = client.call(get).arguments().value(0).value<QDBusVariant>().variant();
    return qdbus_cast<QVariantMap>(v.value<QDBusArgument>()).value("xesam:url").toString();
}

QDBusMessage TstOpening::quitOnTheBus()
{
    return client.call(QDBusMessage::createMethodCall(
        MediaControls::ServiceName, MediaControls::ObjectPath, "org.mpris.MediaPlayer2", "Quit"));
}

// Gives two before one, so the order checked is the order given and not that of the folders. The
// name label and the lists must follow the file being played, and not stay where the first one
// was.
void TstOpening::givenFilesPlayInOrderEachOnceThenStop()
{
    frm->playFiles({two, one});
    QVERIFY(running());
    QCOMPARE(playing(), two);
    QCOMPARE(frm->LblName->text(), browser::displayName("two \xE9.kar"));
    QCOMPARE(frm->dirList->Path(), tree.path("music/B"));
    play(500);
    QCOMPARE(playing(), one);
    QCOMPARE(frm->dirList->Path(), tree.path("music/A"));
    // After the last one the jukebox stops as "Stop" does: Start enabled, nothing open.
    play(500);
    QVERIFY(!running());
    QCOMPARE(playing(), QByteArray());
    QVERIFY(frm->Cmd[0]->isEnabled());
    QVERIFY(!frm->Cmd[1]->isEnabled());
    // More time after the end must open nothing: the given files do not start over, nor does the
    // jukebox go on to tracks from a scan.
    play(500);
    QCOMPARE(playing(), QByteArray());
}

// Stop is pressed during the first of two given files. What follows must come from a scan, not
// from the file still waiting.
void TstOpening::stopEndsTheGivenFilesAndStartScansAgain()
{
    frm->playFiles({one, two});
    QCOMPARE(playing(), one);
    QTest::mouseClick(frm->Cmd[1], Qt::LeftButton);
    QVERIFY(!running());
    // Start plays the folder shown (A, where the given file was) from its scan: A has no
    // subfolders, so there is no music; from "music" each of its three tracks may come.
    frm->dirList->setPath(tree.path("music"));
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QVERIFY(running());
    // The scan's order is not fixed here, so any of the three tracks will do.
    QVERIFY2(QList<QByteArray>({one, two, three}).contains(playing()), playing().constData());
    // One track each from the subfolders A, B and C; bad.mid, which lies beside them, is not
    // counted.
    QCOMPARE(frm->playList.TrackCount, qint16(3));
}

// After 100 ms the scanned track of 300 ms is still playing, so the given file has to cut it
// short, not wait for it. When that file ends the jukebox stops and does not return to the scan.
void TstOpening::filesGivenWhileRunningPlayAtOnce()
{
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    QVERIFY(running());
    play(100);
    frm->playFiles({three});
    QCOMPARE(playing(), three);
    QCOMPARE(frm->dirList->Path(), tree.path("music/C"));
    play(500);
    QVERIFY(!running());
}

void TstOpening::pathsAreCheckedAsTheCommandLineChecksThem_data()
{
    QTest::addColumn<QList<QByteArray>>("paths");
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QList<QByteArray>>("folders");
    QTest::addColumn<QStringList>("problems"); // patterns

    const QByteArray music = tree.path("music");
    QTest::newRow("files in order")
        << QList<QByteArray>{three, one} << QList<QByteArray>{three, one} << QList<QByteArray>{}
        << QStringList{};
    // Relative paths are taken from "music": "./A/../B//two" comes out as music/B/two, with the
    // dots and the double slash resolved, and "C/" loses its closing slash.
    QTest::newRow("relative, with . and ..")
        << QList<QByteArray>{"./A/../B//two \xE9.kar", "C/"} << QList<QByteArray>{two}
        << QList<QByteArray>{music + "/C"} << QStringList{};
    QTest::newRow("a folder") << QList<QByteArray>{music} << QList<QByteArray>{}
                              << QList<QByteArray>{music} << QStringList{};
    // Four paths give one file and three problems, in the order given. A problem does not hold
    // back the good file after it, and the empty path is reported as missing, not taken for the
    // base folder.
    QTest::newRow("not MIDI, missing, empty, then a good one")
        << QList<QByteArray>{bad, music + "/none.mid", "", one} << QList<QByteArray>{one}
        << QList<QByteArray>{}
        << QStringList{"^cannot play .*/music/bad\\.mid: not a MIDI file with a playable track$",
                       "^no such file or folder: .*/music/none\\.mid$",
                       "^no such file or folder: $"};
}

void TstOpening::pathsAreCheckedAsTheCommandLineChecksThem()
{
    QFETCH(QList<QByteArray>, paths);
    QFETCH(QList<QByteArray>, files);
    QFETCH(QList<QByteArray>, folders);
    QFETCH(QStringList, problems);
    const Opening o = Opening::of(paths, tree.path("music"));
    QCOMPARE(QList<QByteArray>(o.files.begin(), o.files.end()), files);
    QCOMPARE(QList<QByteArray>(o.folders.begin(), o.folders.end()), folders);
    // Comparing the sizes first keeps o.problems[i] within range in the loop below.
    QCOMPARE(o.problems.size(), problems.size());
    for (qsizetype i = 0; i < problems.size(); ++i)
        QVERIFY2(QRegularExpression(problems[i]).match(o.problems[i]).hasMatch(),
                 qPrintable(o.problems[i]));
}

void TstOpening::fileUrlsGiveTheirNativePath_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("plain") << "file:///a/b.mid" << QByteArray("/a/b.mid");
    QTest::newRow("localhost") << "file://localhost/a/b.mid" << QByteArray("/a/b.mid");
    // Decoding works on bytes and happens once: %E9 becomes the single byte E9, %20 a space, and
    // 100%25 becomes 100%.
    QTest::newRow("not UTF-8, space, percent")
        << "file:///a/caf%E9%20100%25.kar" << QByteArray("/a/caf\xE9 100%.kar");
    // A round trip through fileUrl(). Left unescaped, # and ? would end the path part of the URL
    // and cut the name short.
    QTest::newRow("as this program writes it")
        << MediaControls::fileUrl("/x/#?&\xE9.kar") << QByteArray("/x/#?&\xE9.kar");
    QTest::newRow("another host") << "file://elsewhere/a.mid" << QByteArray();
    QTest::newRow("another scheme") << "http://example.org/a.mid" << QByteArray();
    QTest::newRow("relative") << "file:a.mid" << QByteArray();
    // An empty result means refused. A NUL byte would end the path early in system calls, so
    // /a%00b.mid could otherwise open "/a".
    QTest::newRow("a NUL byte") << "file:///a%00b.mid" << QByteArray();
}

void TstOpening::fileUrlsGiveTheirNativePath()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, path);
    QCOMPARE(localPathOfUrl(url), path);
}

// sendEvent() delivers before it returns, so data may live on the stack for both events. A failed
// QVERIFY leaves just this helper: the failure is recorded, but the calling case goes on.
void TstOpening::drop(const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = frm->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frm.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frm.get(), &dropped);
}

// The folder shown first is that of the first file played: dropping three and then one shows C. A
// dropped folder is shown but does not start the jukebox.
void TstOpening::dropOpensWhatTheCommandLineOpens_data()
{
    QTest::addColumn<QList<QByteArray>>("paths");
    QTest::addColumn<QList<QByteArray>>("played"); // in order
    QTest::addColumn<QByteArray>("shown");         // the folder the lists show first
    QTest::addColumn<QString>("warning");          // a pattern, or empty

    QTest::newRow("one file") << QList<QByteArray>{two} << QList<QByteArray>{two}
                              << tree.path("music/B") << QString();
    QTest::newRow("two files") << QList<QByteArray>{three, one} << QList<QByteArray>{three, one}
                               << tree.path("music/C") << QString();
    QTest::newRow("a folder") << QList<QByteArray>{tree.path("music/A")} << QList<QByteArray>{}
                              << tree.path("music/A") << QString();
    QTest::newRow("a bad file and a good one")
        << QList<QByteArray>{bad, one} << QList<QByteArray>{one} << tree.path("music/A")
        << "cannot play .*bad\\.mid: not a MIDI file";
    // Nothing changes: the lists stay, nothing plays.
    QTest::newRow("a bad file") << QList<QByteArray>{bad} << QList<QByteArray>{}
                                << tree.path("music") << "cannot play .*bad\\.mid";
}

void TstOpening::dropOpensWhatTheCommandLineOpens()
{
    QFETCH(QList<QByteArray>, paths);
    QFETCH(QList<QByteArray>, played);
    QFETCH(QByteArray, shown);
    QFETCH(QString, warning);
    const QSize size = frm->size();
    const QString name = frm->LblName->text();
    // The two calls work together: the expected warning must come, or ignoreMessage() fails the
    // case, and any other warning fails it through failOnWarning().
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    QTest::failOnWarning(QRegularExpression(".*"));

    QList<QUrl> urls;
    // The URL is built from percent-encoded bytes, so the E9 in a name goes through as %E9. The
    // slashes are left out of the encoding to keep the path's parts.
    for (const QByteArray& path : paths)
        urls << QUrl::fromEncoded("file://" + path.toPercentEncoding("/"));
    drop(urls);
    QCOMPARE(frm->dirList->Path(), shown);
    QCOMPARE(running(), !played.isEmpty());
    // Each pass checks the current file and then plays it out, so the next pass finds its
    // successor. After the last pass the jukebox must have stopped.
    for (const QByteArray& file : played) {
        QCOMPARE(playing(), file);
        QCOMPARE(frm->dirList->Path() + '/', folderOf(file));
        play(500);
    }
    QVERIFY(!running());
    // Telling of a bad file must not resize the window, and a drop that plays nothing must leave
    // the name label as it was.
    QCOMPARE(frm->size(), size);
    if (played.isEmpty())
        QCOMPARE(frm->LblName->text(), name);
}

void TstOpening::dragOfNoLocalFileIsRefused()
{
    QMimeData data;
    data.setUrls({QUrl("https://example.org/song.mid")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Starts from refused, so an accepted event could only be the window's doing.
    enter.setAccepted(false);
    QApplication::sendEvent(frm.get(), &enter);
    QVERIFY(!enter.isAccepted());
}

// Each `quavorin FILE...` that hands over is a caller of its own: the files of one call after
// another from the same caller queue up; another caller's file plays at once.
void TstOpening::openUriFromOneCallerAddsFromAnotherReplaces()
{
    const auto openUri = [](QDBusConnection& c, const QByteArray& path) {
        QDBusMessage m = QDBusMessage::createMethodCall(
            MediaControls::ServiceName, MediaControls::ObjectPath, Player, "OpenUri");
        m << MediaControls::fileUrl(path);
        // The window that answers lives in this same thread. BlockWithGui keeps events running
        // during the wait; a plain Block would stop the window from answering until the time ran
        // out.
        return c.call(m, QDBus::BlockWithGui, 5000);
    };
    frm->hide();
    QCOMPARE(openUri(client, one).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(playing(), one);
    QVERIFY(frm->isVisible()); // raised
    QCOMPARE(openUri(client, two).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(playing(), one);
    play(500);
    QCOMPARE(playing(), two);
    // The other caller's file cuts off two and takes the place of the list. Once three has ended,
    // nothing is left to play.
    QCOMPARE(openUri(other, three).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(playing(), three);
    play(500);
    QVERIFY(!running());
}

void TstOpening::openUriRefusesWhatItCannotOpen_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("error"); // a pattern
    QTest::newRow("not MIDI") << MediaControls::fileUrl(bad)
                              << "^cannot play .*bad\\.mid: not a MIDI";
    QTest::newRow("missing") << MediaControls::fileUrl(tree.path("none.mid"))
                             << "^no such file or folder: .*none\\.mid$";
    QTest::newRow("not a file URI") << "https://example.org/a.mid"
                                    << "^not a local file: https://example.org/a\\.mid$";
}

void TstOpening::openUriRefusesWhatItCannotOpen()
{
    QFETCH(QString, uri);
    QFETCH(QString, error);
    // Starts the jukebox first, so that there is something a refused call could disturb. The same
    // track must still be open afterwards.
    QTest::mouseClick(frm->Cmd[0], Qt::LeftButton);
    const QByteArray before = playing();
    // The text of the error is expected as a warning too. mid(1) drops the leading ^, since other
    // text may come before it there.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(error.mid(1)));
    QDBusMessage m = QDBusMessage::createMethodCall(MediaControls::ServiceName,
                                                    MediaControls::ObjectPath, Player, "OpenUri");
    m << uri;
    const QDBusMessage reply = client.call(m, QDBus::BlockWithGui, 5000);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), QString("org.freedesktop.DBus.Error.InvalidArgs"));
    QVERIFY2(QRegularExpression(error).match(reply.errorMessage()).hasMatch(),
             qPrintable(reply.errorMessage()));
    QVERIFY(running());
    QCOMPARE(playing(), before);
}

// The program started while this window holds the player's name: it hands over and ends.
void TstOpening::secondStartHandsOver_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("plays"); // empty: nothing
    QTest::addColumn<QString>("err");      // a pattern for its standard error

    QTest::newRow("a file") << QList<QByteArray>{two} << 0 << two << "^$";
    QTest::newRow("two files, relative")
        << QList<QByteArray>{"C/three.mid", "A/one.mid"} << 0 << three << "^$";
    QTest::newRow("a bad file and a good one")
        << QList<QByteArray>{bad, one} << 0 << one
        << "^quavorin: cannot play .*bad\\.mid: not a MIDI file with a playable track\\n$";
    QTest::newRow("a bad file") << QList<QByteArray>{bad} << 2 << QByteArray()
                                << "^quavorin: cannot play .*bad\\.mid: not a MIDI file";
    QTest::newRow("nothing: the window comes to the front")
        << QList<QByteArray>{} << 0 << QByteArray() << "^$";
}

void TstOpening::secondStartHandsOver()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(int, status);
    QFETCH(QByteArray, plays);
    QFETCH(QString, err);
    // Hidden first, so that being visible at the end shows that the hand-over raised the window.
    // With status 2 it must stay hidden.
    frm->hide();
    QProcess program;
    start(program, args, tree.path("music"));
    QVERIFY(program.waitForStarted());
    // This test's event loop answers the program's calls while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 20000);
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(QRegularExpression(err).match(stdErr).hasMatch(), qPrintable(stdErr));
    QCOMPARE(program.exitCode(), status);
    QCOMPARE(playing(), plays);
    QCOMPARE(running(), !plays.isEmpty());
    QCOMPARE(frm->isVisible(), status == 0);
    // Matches the row with two good files; the other row with two arguments plays one. Both files
    // came from one caller, so the second must have been queued.
    if (args.size() == 2 && plays == three) {
        play(500);
        QCOMPARE(playing(), one);
    }
}

// The player's name is held, but nothing answers under it: the start says so and plays the file
// itself, under a name of its own.
void TstOpening::aStartThatGetsNoAnswerIsAJukeboxOfItsOwn()
{
    // Frees the plain name so that other can take it. other registers no object under that name,
    // so the program finds a holder that has no player to offer.
    controls.reset();
    QVERIFY(other.registerService(MediaControls::ServiceName));
    QProcess program;
    start(program, {lasting});
    QVERIFY(program.waitForStarted());
    // The program's fallback name is built from its process id: process 1234 ends in
    // ".instance1234".
    const QString own =
        QStringLiteral("%1.instance%2").arg(MediaControls::ServiceName).arg(program.processId());
    // What the program has said so far and whether it still runs, for a failure.
    QString stdErr;
    // Reading standard error empties it, so what was read is added to stdErr. Later calls and
    // failure messages then still have the whole text.
    const auto said = [&] {
        stdErr += QString::fromLocal8Bit(program.readAllStandardError());
        if (program.state() != QProcess::NotRunning)
            return stdErr;
        return stdErr + QStringLiteral("(the program has ended: %1 %2)")
                            .arg(program.exitStatus() == QProcess::NormalExit ? "status" : "signal")
                            .arg(program.exitCode());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(client.interface()->isServiceRegistered(own).value(),
                              qPrintable(said()), 20000);
    // Given up only after the program has settled on its own name. Freed earlier, the plain name
    // might go to the program, and the case would test something else.
    QVERIFY(other.unregisterService(MediaControls::ServiceName));

    QDBusMessage get = QDBusMessage::createMethodCall(own, MediaControls::ObjectPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << Player << "Metadata";
    const QDBusMessage reply = client.call(get);
    // An error may mean that the program is ending. Waiting a little lets said() report its exit
    // status with the failure.
    if (reply.type() != QDBusMessage::ReplyMessage)
        program.waitForFinished(5000);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage,
             qPrintable(reply.errorMessage() + '\n' + said()));
    const QVariantMap metadata = qdbus_cast<QVariantMap>(
        reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>());
    QCOMPARE(metadata.value("xesam:url").toString(), MediaControls::fileUrl(lasting));
    QDBusMessage quit = QDBusMessage::createMethodCall(own, MediaControls::ObjectPath,
                                                       "org.mpris.MediaPlayer2", "Quit");
    QCOMPARE(client.call(quit).type(), QDBusMessage::ReplyMessage);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
    // The multiline option lets ^ and $ match at line ends, so the message is found among other
    // lines of output.
    QVERIFY2(said().contains(QRegularExpression(
                 "^quavorin: the running Quavorin does not answer \\(.+\\); starting another$",
                 QRegularExpression::MultilineOption)),
             qPrintable(stdErr));
}

// Two starts at the same moment while no Quavorin runs: one takes the player's name and plays,
// the other hands its file to it and ends.
void TstOpening::twoStartsAtOnceMakeOneJukebox()
{
    // With the name free, which of the two programs gets it is left to chance, so the checks below
    // work for either outcome.
    controls.reset();
    QList<QByteArray> files;
    for (const char* name : {"long/A/first.mid", "long/B/second.mid"}) {
        QVERIFY(tree.file(name, MidiWriter::oneNote(60000)));
        files << tree.path(name);
    }
    QProcess programs[2];
    for (int i = 0; i < 2; ++i)
        start(programs[i], {files[i]});
    for (QProcess& program : programs)
        QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(programs[0].state() == QProcess::NotRunning ||
                                 programs[1].state() == QProcess::NotRunning,
                             20000);
    // If the second has ended, ended is 1 and the jukebox is programs[0]. If both have ended,
    // ended is 0 and the check below that the jukebox still runs fails.
    const int ended = programs[0].state() == QProcess::NotRunning ? 0 : 1;
    QProcess& jukebox = programs[1 - ended];
    QCOMPARE(programs[ended].exitStatus(), QProcess::NormalExit);
    QCOMPARE(programs[ended].exitCode(), 0);
    QCOMPARE(programs[ended].readAllStandardError(), QByteArray());
    QCOMPARE(jukebox.state(), QProcess::Running);
    // The bus itself says which process owns the name. The check after it makes sure that the
    // jukebox did not settle for an instance name.
    QCOMPARE(qint64(client.interface()->servicePid(MediaControls::ServiceName).value()),
             jukebox.processId());
    const QString own =
        QStringLiteral("%1.instance%2").arg(MediaControls::ServiceName).arg(jukebox.processId());
    QVERIFY(!client.interface()->isServiceRegistered(own).value());

    // The file of the start that ended plays in the jukebox, at once.
    QTRY_COMPARE(playingOnTheBus(), MediaControls::fileUrl(files[ended]));
    QCOMPARE(quitOnTheBus().type(), QDBusMessage::ReplyMessage);
    QVERIFY(jukebox.waitForFinished(20000));
    QCOMPARE(jukebox.exitCode(), 0);
}

// A desktop's media controls ask a player for its properties as soon as its name comes on the
// bus: the start that took it answers them, once its window is made, rather than with an error.
void TstOpening::askedAsSoonAsItsNameComesItAnswers()
{
    controls.reset();
    QProcess program;
    start(program, {});
    QVERIFY(program.waitForStarted());
    // Asked again and again from the start on: until the name comes the bus answers that there
    // is no such name.
    QDBusMessage getAll =
        QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                       "org.freedesktop.DBus.Properties", "GetAll");
    getAll << QStringLiteral("org.mpris.MediaPlayer2");
    const QString noName = QDBusError::errorString(QDBusError::ServiceUnknown);
    QDBusMessage answer;
    QDeadlineTimer deadline(20000);
    // Asks without a pause, to catch the moment the name appears. Any answer but "no such name"
    // ends the loop, even another error, which the check below then reports. The long limit per
    // call leaves the program time to make its window.
    do
        answer = client.call(getAll, QDBus::Block, 20000);
    while (answer.errorName() == noName && !deadline.hasExpired());
    QVERIFY2(answer.type() == QDBusMessage::ReplyMessage, qPrintable(answer.errorMessage()));
    const QVariantMap properties = qdbus_cast<QVariantMap>(answer.arguments().value(0));
    QCOMPARE(properties.value("Identity").toString(), QStringLiteral("Quavorin"));
    QCOMPARE(quitOnTheBus().type(), QDBusMessage::ReplyMessage);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
}

// The player's name is held by one that ends as it is handed the file, before it answers: the
// start takes the name after it and plays the file itself.
void TstOpening::aHolderThatEndsWhenHandedToLeavesItsName()
{
    controls.reset();
    Silent holder;
    // A connection of its own, so that closing it takes away the name without touching client,
    // which is still needed to watch the bus.
    QDBusConnection ending = QDBusConnection::connectToBus(bus.address(), "ending");
    QVERIFY(ending.registerService(MediaControls::ServiceName));
    QVERIFY(ending.registerVirtualObject(MediaControls::ObjectPath, &holder));
    QProcess program;
    start(program, {lasting});
    QVERIFY(program.waitForStarted());
    // Waiting for the call first makes sure that the holder goes away in the middle of the
    // hand-over, not before it. The wait runs events.
    QTRY_VERIFY_WITH_TIMEOUT(holder.called, 20000);
    // The local reference has to go first; while it exists, disconnectFromBus() would not close
    // the connection, and the bus would not release the name.
    ending = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus("ending");

    // The plain name must pass to the program's process, which an instance name would not satisfy.
    QTRY_COMPARE_WITH_TIMEOUT(
        qint64(client.interface()->servicePid(MediaControls::ServiceName).value()),
        program.processId(), 20000);
    QTRY_COMPARE(playingOnTheBus(), MediaControls::fileUrl(lasting));
    QCOMPARE(quitOnTheBus().type(), QDBusMessage::ReplyMessage);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
    // A holder that has gone must not be treated as one that fails to answer, the case in which
    // the program starts under a name of its own.
    QVERIFY2(!stdErr.contains("does not answer"), qPrintable(stdErr));
}

// Makes the QApplication that the window and its events need before any case runs.
QTEST_MAIN(TstOpening)
#include "tst_opening.moc"
