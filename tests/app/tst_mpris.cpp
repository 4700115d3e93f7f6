// The media controls on a private session bus that the test starts itself: a D-Bus client
// reads the properties, calls the methods and records the signals, while the real window
// plays real tracks on the manual clock.
#include "dirlistbox.h"
#include "filelistbox.h"
#include "frmmain.h"
#include "gauge.h"
#include "karaokewriter.h"
#include "mediacontrols.h"
#include "midiwriter.h"
#include "mmc.h"
#include "rawarguments.h"
#include "sessionbus.h"
#include "temptree.h"
#include "trackwords.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString Player = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString Root = QStringLiteral("org.mpris.MediaPlayer2");
const QString Properties = QStringLiteral("org.freedesktop.DBus.Properties");
// The track id the tests expect whenever the player is stopped, at the start as well as after
// Stop.
const QString NoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");
// Where a seek leaves the track, besides a position in it.
constexpr qint32 NotMoved = -1;
// Both markers are negative, so they can't be mistaken for a position in milliseconds, and a test
// must compare against them before it uses the number. The table of buttonsWhilePausedResumeAndAct
// has its own convention, where a plain -1 means another track.
constexpr qint32 AnotherTrack = -2;

// A track of `ms` milliseconds with one note, at 120 beats per minute.
QByteArray track(int ms)
{
    // The length is rounded down to whole ticks, 96 of them to a beat of 500 ms. For 300 ms that
    // is 300 * 96 / 500 = 57 ticks, or 296.875 ms, which the player reports as 296. The seek tests
    // depend on that number, so a change here or in the lengths passed by initTestCase moves their
    // expected positions.
    MidiWriter w;
    w.track().tempo(0, 500000).noteOn(0, 0, 60, 100).noteOff(uint32_t(ms * 96 / 500), 0, 60);
    w.endOfTrack();
    return w.bytes();
}

// A nested a{sv} arrives as a QDBusArgument.
QVariantMap asMap(const QVariant& v)
{
    // Metadata goes through here both when it is read and when it is signalled, so that the two
    // forms can be compared. A value that is already a plain map takes the second path, and one
    // that is no map at all gives an empty map.
    if (v.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
}

} // namespace

// What the client hears from the player.
class Recorder : public QObject
{
    Q_OBJECT
public:
    QList<QVariantMap> changes; // the Player interface's changed properties, in order
    // Positions from the Seeked signal, in microseconds and in order of arrival, whereas the
    // window and its device count in milliseconds.
    QList<qlonglong> seeks;

    // The newest value signalled for `name`, or an invalid QVariant.
    QVariant last(const QString& name) const
    {
        // Each signal carries only the properties that changed, so the newest entry need not
        // contain the name and the search goes back until one does. After a signal with the status
        // and a later one with only the volume, the status still comes from the earlier one. An
        // old value therefore stays visible, and a test must wait for a new one to replace it.
        for (auto it = changes.crbegin(); it != changes.crend(); ++it) {
            if (it->contains(name))
                return it->value(name);
        }
        return {};
    }

public Q_SLOTS:
    // init() connects this slot by its signature as text, so the parameter types here and in the
    // SLOT() strings of init() and cleanup() must change together. A mismatch shows up only at run
    // time, when the connect fails.
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
    {
        // The signal belongs to the object, not to one interface, so changes of the root interface
        // could arrive here too and would mix with the player's.
        if (interface != Player)
            return;
        QVariantMap m = changed;
        // Unpacked on arrival, so that the tests can call toMap() on what last() returns.
        if (m.contains("Metadata"))
            m["Metadata"] = asMap(m["Metadata"]);
        changes << m;
    }
    void seeked(qlonglong position) { seeks << position; }
};

// Drives one window from both sides. The bus, its two connections and the files are made once and
// shared, while init() builds a new window, word reader, media controls and recorder for each test
// row and cleanup() takes them down. A test typically sends a call from the client, moves the
// device's clock with play(), then compares what the properties, the window and the recorded
// signals say. Replies are there when the call returns, but signals arrive later, hence the QTRY
// macros around the recorder.
class TstMpris : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void fixedProperties_data();
    void fixedProperties();
    void volumeIsSetAnnouncedAndRemembered_data();
    void volumeIsSetAnnouncedAndRemembered();
    void desktopEntryNamesTheLauncher();
    void playAndStopFollowTheWindow();
    void metadataNamesTheTrack_data();
    void metadataNamesTheTrack();
    void metadataCarriesTheWords();
    void nextAndStopActOnlyWhileRunning();
    void playPauseStartsPausesAndResumes();
    void pauseHoldsTheTrack_data();
    void pauseHoldsTheTrack();
    void pauseWhileStoppedDoesNothing();
    void buttonsWhilePausedResumeAndAct_data();
    void buttonsWhilePausedResumeAndAct();
    void canPauseAndCanSeekFollowTheJukebox();
    void seekAndSetPositionMoveTheTrack_data();
    void seekAndSetPositionMoveTheTrack();
    void rateIsTheTempo_data();
    void rateIsTheTempo();
    void playOpensTheFolderHighlightedAsAClickDoes_data();
    void playOpensTheFolderHighlightedAsAClickDoes();
    void playAndStopHandTheFocusAsAClickDoes_data();
    void playAndStopHandTheFocusAsAClickDoes();
    void playWithNothingToPlayStaysStopped();
    void clicksAndTheNextTrackAreSignalled();
    void forwardAndRestartAreSeeks();
    void quitEndsTheProgram();
    void secondCopyTakesANameOfItsOwn();
    void withoutABusTheWindowRunsSilently();
    void theProgramOffersItselfOnTheSessionBus();
    void theProgramStartsOnTheFolderGiven();

private:
    QVariant get(const QString& interface, const QString& name);
    bool call(const QString& interface, const QString& method, const QVariantList& args = {});
    void play(int ms);
    QString trackId()
    {
        return get(Player, "Metadata")
            .toMap()
            .value("mpris:trackid")
            .value<QDBusObjectPath>()
            .path();
    }
    // Stays true while a track is paused, so a test that cares about the pause has to look at
    // PlaybackStatus or isPaused() as well.
    bool running() const { return frm->transport().running(); }

    // Declared before the bus, so it is destroyed after it and the directory outlives the bus
    // started in it.
    QTemporaryDir busDir;
    PrivateSessionBus bus;
    QString address;
    // Both are placeholders until initTestCase() assigns the real connections. Being declared
    // after the bus, they are destroyed before it.
    QDBusConnection server{QString()};
    QDBusConnection client{QString()};
    TempTree tree;
    // The order matters: the words are built on the window's device, and the controls on the
    // window and the words. Members are destroyed in reverse, and cleanup() resets the first three
    // in that same reverse order.
    std::unique_ptr<FrmMain> frm;
    std::unique_ptr<TrackWords> words;
    std::unique_ptr<MediaControls> controls;
    std::unique_ptr<Recorder> recorder;
};

void TstMpris::initTestCase()
{
    // A bus of our own, gone with the test.
    QVERIFY(busDir.isValid());
    QString why;
    QVERIFY2(bus.start(busDir.path(), &why), qPrintable(why));
    address = bus.address();

    // Two connections under different names, so the client is a separate peer on the bus and its
    // calls and signals travel through the bus as they would between two programs.
    server = QDBusConnection::connectToBus(address, "quavorin");
    client = QDBusConnection::connectToBus(address, "client");
    QVERIFY(server.isConnected());
    QVERIFY(client.isConnected());

    // Two folders of three tracks in all (and one more a level deeper), and folders of one track
    // with odd names.
    QVERIFY(tree.isValid());
    // Play picks from the subfolders of the folder shown. With "three" shown these are A and B,
    // three tracks in all, while four.mid is found only once B itself is open.
    for (const char* name : {"A/one.mid", "A/two.mid", "B/three.kar", "B/deeper/four.mid"})
        QVERIFY(tree.file(QByteArray("three/") + name, track(300)));
    // Each name gets a folder of its own, called by the name's bytes in hexadecimal: plain.mid
    // lies in odd/706c61696e2e6d6964/X. The outer folder is thus plain ASCII whatever the file is
    // called, and with a single track below it Play has no choice.
    for (const QByteArray& name : {QByteArray("plain.mid"), QByteArray("with space.mid"),
                                   QByteArray("b\xE9.mid"), QByteArray("\xC3\xBC ber 100%.mid"),
                                   QByteArray("#?&.kar"), QByteArray("two\nlines\t.mid")})
        QVERIFY(tree.file("odd/" + name.toHex() + "/X/" + name, track(300)));
    // A folder to start the program on, its name not UTF-8. The program plays on its own clock
    // while the test asks it, so its track lasts.
    QVERIFY(tree.file("given \xE9t\xE9/A/one.mid", track(60000)));
    // A karaoke track with Windows-1252 words.
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 192);
    // The bytes are é and à in Windows-1252. The backslash opens a new paragraph and the slash a
    // new line, which gives the blank line and the line break that metadataCarriesTheWords
    // expects.
    k.header("@TCh\xe9ri").text(0, "\\Voil\xe0 ").text(96, "/l'\xe9t\xe9");
    QVERIFY(tree.file("words/A/song.kar", k.bytes()));
}

void TstMpris::cleanupTestCase()
{
    // This only takes the names out of Qt's list. The server and client members still hold the
    // connections, which close when those objects are destroyed.
    QDBusConnection::disconnectFromBus("quavorin");
    QDBusConnection::disconnectFromBus("client");
}

void TstMpris::init()
{
    // With the manual clock, music time passes only when a test calls play(). That is why
    // positions can be compared to the millisecond, however long a bus call or a wait takes.
    frm = std::make_unique<FrmMain>(FrmMainOptions::manualClock());
    QVERIFY(frm->MMC->waitUntilReady(10000));
    frm->Load();
    frm->show();
    // The starting point for every test that sets no folder of its own.
    frm->dirList->setPath(tree.path("three"));

    words = std::make_unique<TrackWords>(*frm->MMC);
    controls = std::make_unique<MediaControls>(*frm, server);
    controls->setWords(words.get());
    // The plain name is granted only if nobody else holds it, so this also shows that the controls
    // of the previous test have let go of it. Every get() and call() is addressed to this name.
    QCOMPARE(controls->serviceName(), QString(MediaControls::ServiceName));
    recorder = std::make_unique<Recorder>();
    // Connected by name and as text, because the client has no proxy object for the player. The
    // strings must be repeated exactly in cleanup() for the disconnect to find them.
    QVERIFY(client.connect(MediaControls::ServiceName, MediaControls::ObjectPath, Properties,
                           "PropertiesChanged", recorder.get(),
                           SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    QVERIFY(client.connect(MediaControls::ServiceName, MediaControls::ObjectPath, Player, "Seeked",
                           recorder.get(), SLOT(seeked(qlonglong))));
}

void TstMpris::cleanup()
{
    // The recorder is cut off before the controls go, so nothing that happens during the teardown
    // is delivered to it.
    client.disconnect(MediaControls::ServiceName, MediaControls::ObjectPath, Properties,
                      "PropertiesChanged", recorder.get(),
                      SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    client.disconnect(MediaControls::ServiceName, MediaControls::ObjectPath, Player, "Seeked",
                      recorder.get(), SLOT(seeked(qlonglong)));
    // The controls go first, since they use both the words and the window, and the words go before
    // the device they were built on.
    controls.reset();
    words.reset();
    frm.reset();
    recorder.reset();
}

// The window's thread serves the bus too, so the client waits with the event loop running.
QVariant TstMpris::get(const QString& interface, const QString& name)
{
    QDBusMessage m = QDBusMessage::createMethodCall(MediaControls::ServiceName,
                                                    MediaControls::ObjectPath, Properties, "Get");
    m << interface << name;
    const QDBusMessage reply = client.call(m, QDBus::BlockWithGui);
    // An error reply or a timeout gives an invalid QVariant, so a comparison with any expected
    // value fails instead of hanging or crashing.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get wraps its result in a D-Bus variant, which has to be opened once to reach the value.
    // Metadata holds a map inside that and needs the second step through asMap().
    const QVariant v = reply.arguments().constFirst().value<QDBusVariant>().variant();
    return name == "Metadata" ? QVariant(asMap(v)) : v;
}

bool TstMpris::call(const QString& interface, const QString& method, const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(MediaControls::ServiceName,
                                                    MediaControls::ObjectPath, interface, method);
    m.setArguments(args);
    // True means that the player answered without an error, not that anything happened. Next while
    // idle and Previous at any time return true and change nothing, so the tests check the effect
    // separately.
    return client.call(m, QDBus::BlockWithGui).type() == QDBusMessage::ReplyMessage;
}

void TstMpris::play(int ms)
{
    // Advances in steps of 10 ms, a hundredth of the sample rate each, for instance 441 samples at
    // 44100 Hz. A length that is no multiple of 10 is rounded up: play(25) would run 30 ms.
    // Nothing here waits for real time, and signals caused on the way are still to be delivered
    // when it returns.
    for (int done = 0; done < ms; done += 10)
        frm->MMC->advance(frm->MMC->sampleRate() / 100);
}

void TstMpris::fixedProperties_data()
{
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");

    // These are the values of a freshly loaded window that has played nothing. Rate and Volume can
    // be changed, and their rows show the defaults; the two rate limits are the same ones that
    // rateIsTheTempo runs into.
    QTest::newRow("Identity") << Root << "Identity" << QVariant("Quavorin");
    QTest::newRow("DesktopEntry") << Root << "DesktopEntry"
                                  << QVariant(MediaControls::DesktopEntry);
    QTest::newRow("CanQuit") << Root << "CanQuit" << QVariant(true);
    QTest::newRow("CanRaise") << Root << "CanRaise" << QVariant(true);
    QTest::newRow("HasTrackList") << Root << "HasTrackList" << QVariant(false);
    QTest::newRow("SupportedUriSchemes")
        << Root << "SupportedUriSchemes" << QVariant(QStringList{"file"});
    QTest::newRow("SupportedMimeTypes")
        << Root << "SupportedMimeTypes"
        << QVariant(QStringList{"audio/midi", "audio/x-midi", "audio/x-karaoke"});
    QTest::newRow("CanPlay") << Player << "CanPlay" << QVariant(true);
    QTest::newRow("CanControl") << Player << "CanControl" << QVariant(true);
    QTest::newRow("CanGoPrevious") << Player << "CanGoPrevious" << QVariant(false);
    QTest::newRow("Rate") << Player << "Rate" << QVariant(1.0);
    QTest::newRow("MinimumRate") << Player << "MinimumRate" << QVariant(0.5);
    QTest::newRow("MaximumRate") << Player << "MaximumRate" << QVariant(2.0);
    QTest::newRow("Volume") << Player << "Volume" << QVariant(1.0);
}

void TstMpris::fixedProperties()
{
    QFETCH(QString, interface);
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QCOMPARE(get(interface, name), value);
}

void TstMpris::volumeIsSetAnnouncedAndRemembered_data()
{
    QTest::addColumn<double>("asked");
    QTest::addColumn<double>("taken");
    QTest::newRow("half") << 0.5 << 0.5;
    QTest::newRow("silence") << 0.0 << 0.0;
    // 1.5 is cut to 1.0, which is also the starting volume, so in this row nothing changes and the
    // test takes its other branch.
    QTest::newRow("above the loudest") << 1.5 << 1.0;
    QTest::newRow("below silence") << -0.25 << 0.0;
}

// Volume goes to the device (tst_loudness hears it there), reads back as set within 0 to 1, is
// announced when it changes and kept in the settings.
void TstMpris::volumeIsSetAnnouncedAndRemembered()
{
    QFETCH(double, asked);
    QFETCH(double, taken);
    // The settings live in a temporary file, so the test neither reads nor alters those of the
    // user who runs it.
    QTemporaryDir dir;
    QSettings settings(dir.filePath("quavorin.conf"), QSettings::IniFormat);
    controls->setSettings(&settings);
    // The Set method takes its value as a variant, so the number has to be wrapped in
    // QDBusVariant. A bare double would give the message another signature.
    QVERIFY(call(Properties, "Set",
                 {Player, "Volume", QVariant::fromValue(QDBusVariant(QVariant(asked)))}));
    QCOMPARE(get(Player, "Volume"), QVariant(taken));
    QCOMPARE(frm->MMC->volume(), taken);
    if (taken != 1.0) {
        QTRY_COMPARE(recorder->last("Volume"), QVariant(taken));
        QCOMPARE(settings.value("sound/volume").toDouble(), taken);
    } else {
        QVERIFY(!recorder->last("Volume").isValid()); // unchanged
    }
    // The controls outlive this function, but the settings object is local, so the pointer has to
    // be taken back before it goes out of scope.
    controls->setSettings(nullptr);
}

void TstMpris::desktopEntryNamesTheLauncher()
{
    // The desktop finds the launcher by the DesktopEntry property, which is the file's name
    // without its ending. Renaming either one alone breaks the link, and this test then fails.
    const QString launcher =
        QStringLiteral(QUAVORIN_PACKAGING_DIR "/") + MediaControls::DesktopEntry + ".desktop";
    QVERIFY2(QFile::exists(launcher), qPrintable(launcher));
}

void TstMpris::playAndStopFollowTheWindow()
{
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Stopped"));
    QCOMPARE(get(Player, "CanGoNext"), QVariant(false));
    QCOMPARE(get(Player, "Metadata").toMap().value("mpris:trackid").value<QDBusObjectPath>().path(),
             NoTrack);

    QVERIFY(call(Player, "Play"));
    QVERIFY(running());
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
    QCOMPARE(get(Player, "CanGoNext"), QVariant(true));
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Playing"));
    // Compared without waiting, as is Metadata below. This holds only as long as both are
    // announced no later than the new PlaybackStatus that the line above waited for.
    QCOMPARE(recorder->last("CanGoNext"), QVariant(true));
    const QVariantMap meta = recorder->last("Metadata").toMap();
    QCOMPARE(meta.value("xesam:title").toString(), frm->LblName->text());
    // The device counts milliseconds and the interface microseconds: a length of 296 is published
    // as 296000.
    QCOMPARE(meta.value("mpris:length"), QVariant(qint64(frm->MMC->Length()) * 1000));
    QVERIFY(frm->MMC->Length() > 0);
    QCOMPARE(get(Player, "Metadata"), QVariant(meta));

    play(100);
    QCOMPARE(get(Player, "Position"), QVariant(qlonglong(frm->MMC->Position()) * 1000));
    QVERIFY(frm->MMC->Position() > 0);

    QVERIFY(call(Player, "Stop"));
    QVERIFY(!running());
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Stopped"));
    QCOMPARE(recorder->last("CanGoNext"), QVariant(false));
    QCOMPARE(
        recorder->last("Metadata").toMap().value("mpris:trackid").value<QDBusObjectPath>().path(),
        NoTrack);
}

void TstMpris::metadataNamesTheTrack_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("encoded"); // the name as the URL spells it

    QTest::newRow("plain") << QByteArray("plain.mid") << "plain.mid"
                           << "plain.mid";
    QTest::newRow("space") << QByteArray("with space.mid") << "with space.mid"
                           << "with%20space.mid";
    QTest::newRow("not UTF-8") << QByteArray("b\xE9.mid") << QString::fromUtf16(u"b\u00e9.mid")
                               << "b%E9.mid";
    // The title shows a line feed as the symbol U+2424 and a tab as U+2409, so it stays on one
    // line. The URL keeps the real bytes, as %0A and %09.
    QTest::newRow("control characters, on one line as in the window")
        << QByteArray("two\nlines\t.mid") << QString::fromUtf16(u"two\u2424lines\u2409.mid")
        << "two%0Alines%09.mid";
    QTest::newRow("UTF-8 and %") << QByteArray("\xC3\xBC ber 100%.mid")
                                 << QString::fromUtf8("\xC3\xBC ber 100%.mid")
                                 << "%C3%BC%20ber%20100%25.mid";
    // Left as they are, # would start the fragment and ? the query, and a client would look for a
    // file with an empty name.
    QTest::newRow("URL delimiters") << QByteArray("#?&.kar") << "#?&.kar"
                                    << "%23%3F%26.kar";
}

void TstMpris::metadataNamesTheTrack()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, title);
    QFETCH(QString, encoded);

    const QByteArray folder = tree.path("odd/" + name.toHex());
    frm->dirList->setPath(folder);
    QVERIFY(call(Player, "Play"));
    QCOMPARE(frm->MMC->FileName(), folder + "/X/" + name);

    const QVariantMap meta = get(Player, "Metadata").toMap();
    // The slashes are exempt from the encoding because they separate the folders of the path. The
    // expected URL is built from the raw bytes, so a name that is not UTF-8 keeps its byte: 0xE9
    // becomes %E9.
    QCOMPARE(meta.value("xesam:url").toString(),
             "file://" + QString::fromLatin1(folder.toPercentEncoding("/")) + "/X/" + encoded);
    QCOMPARE(meta.value("xesam:title").toString(), title);
    QCOMPARE(frm->LblName->text(), title);
    const QString trackId = meta.value("mpris:trackid").value<QDBusObjectPath>().path();
    QVERIFY(!trackId.isEmpty());
    QVERIFY(trackId != NoTrack);
    QVERIFY(!trackId.startsWith("/org/mpris/")); // that namespace is the interface's own
}

// The words come with the track, as plain text; a track without words has none.
void TstMpris::metadataCarriesTheWords()
{
    frm->dirList->setPath(tree.path("words"));
    QVERIFY(call(Player, "Play"));
    // The title from the header stands first, then a blank line, then the words. The space after
    // "Voilà" in the file is gone, as it ends a line.
    QCOMPARE(get(Player, "Metadata").toMap().value("xesam:asText").toString(),
             QStringLiteral("Chéri\n\nVoilà\nl'été"));
    QTRY_COMPARE(recorder->last("Metadata").toMap().value("xesam:asText").toString(),
                 QStringLiteral("Chéri\n\nVoilà\nl'été"));
    QVERIFY(call(Player, "Stop"));
    // Playing has moved the list into the album, so the folder has to be set again before Play can
    // find tracks below it.
    frm->dirList->setPath(tree.path("three"));
    QVERIFY(call(Player, "Play"));
    // The key must be missing altogether. An empty text would fail here.
    QVERIFY(!get(Player, "Metadata").toMap().contains("xesam:asText"));
}

void TstMpris::nextAndStopActOnlyWhileRunning()
{
    // Idle: Next and Stop do nothing, and nothing is signalled.
    QVERIFY(call(Player, "Next"));
    QVERIFY(call(Player, "Stop"));
    QVERIFY(!running());
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);

    QVERIFY(call(Player, "Play"));
    const QByteArray first = frm->MMC->FileName();
    const QVariant firstId = get(Player, "Metadata").toMap().value("mpris:trackid");
    QVERIFY(call(Player, "Next"));
    QVERIFY(running());
    QVERIFY(frm->MMC->FileName() != first);
    const QVariantMap meta = get(Player, "Metadata").toMap();
    QCOMPARE(meta.value("xesam:title").toString(), frm->LblName->text());
    // The id has to change with the track, because SetPosition uses it to tell whether a client
    // still means the track that is playing.
    QVERIFY(meta.value("mpris:trackid") != firstId);

    // Play while running does not start over: the track stays.
    const QByteArray second = frm->MMC->FileName();
    QVERIFY(call(Player, "Play"));
    QCOMPARE(frm->MMC->FileName(), second);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);

    // What the jukebox cannot do is accepted and changes nothing.
    QVERIFY(call(Player, "Previous"));
    QCOMPARE(frm->MMC->FileName(), second);
    QVERIFY(running());
}

// The media keys' one key: pressed twice under a desktop, the song goes on where it stopped.
void TstMpris::playPauseStartsPausesAndResumes()
{
    QVERIFY(call(Player, "PlayPause"));
    QVERIFY(running());
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
    const QByteArray file = frm->MMC->FileName();
    play(100);
    QVERIFY(call(Player, "PlayPause"));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Paused"));
    const qlonglong held = get(Player, "Position").toLongLong();
    QCOMPARE(held, 100000);
    // The device's clock runs on for 100 ms during the pause. The position must still be 100000
    // afterwards, and 50 ms more of playing makes it 150000.
    play(100);
    QVERIFY(call(Player, "PlayPause"));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
    QCOMPARE(get(Player, "Position").toLongLong(), held);
    play(50);
    QCOMPARE(get(Player, "Position").toLongLong(), held + 50000);
    QCOMPARE(frm->MMC->FileName(), file);
    QVERIFY(running());
}

// Paused over several report intervals, longer than the rest of the track: the track stays,
// its position stands still and the window shows no progress, while the clock goes on.
void TstMpris::pauseHoldsTheTrack_data()
{
    QTest::addColumn<QString>("pause");
    QTest::addColumn<QString>("resume");
    QTest::newRow("Pause, Play") << "Pause"
                                 << "Play";
    QTest::newRow("Pause, PlayPause") << "Pause"
                                      << "PlayPause";
    QTest::newRow("PlayPause, Play") << "PlayPause"
                                     << "Play";
}

void TstMpris::pauseHoldsTheTrack()
{
    QFETCH(QString, pause);
    QFETCH(QString, resume);
    QVERIFY(call(Player, "Play"));
    play(120);
    QVERIFY(call(Player, pause));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Paused"));
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Paused"));
    QVERIFY(frm->MMC->isPaused());
    const qlonglong held = get(Player, "Position").toLongLong();
    QCOMPARE(held, 120000);
    play(Mmc::ReportIntervalMs); // the first report after the pause shows where it stands
    // The texts and the bar are read only now, after that report, so that the comparisons below
    // start from a settled window.
    const QByteArray file = frm->MMC->FileName();
    const QString name = frm->LblName->text();
    const QString percentage = frm->TpsEnCours->text();
    const double bar = frm->BarPosition->value();

    QSignalSpy reports(frm->MMC, &Mmc::StatusReport);
    QSignalSpy clock(frm->TimerHorloge, &QTimer::timeout);
    play(600); // twice what is left of the track
    // The reports keep coming during the pause. The unchanged window below is thus the result of
    // handling them, not of their absence.
    QCOMPARE(reports.count(), 600 / Mmc::ReportIntervalMs);
    QCOMPARE(frm->MMC->FileName(), file);
    QCOMPARE(frm->LblName->text(), name);
    QCOMPARE(frm->TpsEnCours->text(), percentage);
    QCOMPARE(frm->BarPosition->value(), bar);
    QCOMPARE(get(Player, "Position").toLongLong(), held);
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Paused"));
    QVERIFY(running());
    // This timer runs on real time and is not moved by play(), so the test has to wait for it with
    // the event loop running.
    QTRY_VERIFY_WITH_TIMEOUT(clock.count() > 0, 3000); // the clock still ticks

    // Counted just before resuming, so that a Seeked signal caused by the resume itself would
    // stand out.
    const qsizetype seeks = recorder->seeks.size();
    QVERIFY(call(Player, resume));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Playing"));
    QCOMPARE(get(Player, "Position").toLongLong(), held);
    QCOMPARE(recorder->seeks.size(), seeks); // a resumed track has not jumped
    play(100);
    QCOMPARE(get(Player, "Position").toLongLong(), held + 100000);
    QCOMPARE(frm->MMC->FileName(), file);
    QVERIFY(frm->TpsEnCours->text() != percentage);
}

void TstMpris::pauseWhileStoppedDoesNothing()
{
    QVERIFY(call(Player, "Pause"));
    QVERIFY(!running());
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Stopped"));
    QVERIFY(recorder->changes.isEmpty());
}

// Stop stops; ">|", ">>" and "|<" end the pause and do what they do.
void TstMpris::buttonsWhilePausedResumeAndAct_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint32>("position"); // -1: another track, at its start
    QTest::newRow("Stop") << int(Transport::Stop) << "Stopped" << 0;
    QTest::newRow(">|") << int(Transport::Next) << "Playing" << -1;
    // The pause came at 100 ms, and ">>" goes on from there to 200. The 100 ms that pass on the
    // device's clock during the pause add nothing.
    QTest::newRow(">>") << int(Transport::Forward) << "Playing" << 200;
    QTest::newRow("|<") << int(Transport::Restart) << "Playing" << 0;
}

void TstMpris::buttonsWhilePausedResumeAndAct()
{
    QFETCH(int, button);
    QFETCH(QString, status);
    QFETCH(qint32, position);
    QVERIFY(call(Player, "Play"));
    const QByteArray file = frm->MMC->FileName();
    play(100);
    QVERIFY(call(Player, "Pause"));
    // Waiting for Paused matters for the check after the click: until it has arrived, the newest
    // recorded status is still the Playing of the first call, and a wait for Playing would end at
    // once.
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Paused"));
    play(100);
    QTest::mouseClick(frm->Cmd[button], Qt::LeftButton);
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant(status));
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant(status));
    QVERIFY(!frm->MMC->isPaused());
    if (status == "Stopped") {
        QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
        return;
    }
    QCOMPARE(frm->MMC->Mode(), Mmc::ModePlaying);
    QCOMPARE(frm->MMC->FileName() != file, position < 0);
    // For another track the marker -1 turns into 0, the start of the new track. The 50 ms played
    // next must then show in full, which proves that the pause is over.
    QCOMPARE(frm->MMC->Position(), std::max(position, 0));
    play(50);
    QCOMPARE(frm->MMC->Position(), std::max(position, 0) + 50);
}

void TstMpris::canPauseAndCanSeekFollowTheJukebox()
{
    QCOMPARE(get(Player, "CanPause"), QVariant(false));
    QCOMPARE(get(Player, "CanSeek"), QVariant(false));
    QVERIFY(call(Player, "Play"));
    QCOMPARE(get(Player, "CanPause"), QVariant(true));
    QCOMPARE(get(Player, "CanSeek"), QVariant(true));
    QTRY_COMPARE(recorder->last("CanPause"), QVariant(true));
    QCOMPARE(recorder->last("CanSeek"), QVariant(true));
    QVERIFY(call(Player, "Pause"));
    // A paused track can still be paused and sought as far as these two properties go; they turn
    // false only when the player stops.
    QCOMPARE(get(Player, "CanPause"), QVariant(true));
    QCOMPARE(get(Player, "CanSeek"), QVariant(true));
    QVERIFY(call(Player, "Stop"));
    QCOMPARE(get(Player, "CanPause"), QVariant(false));
    QCOMPARE(get(Player, "CanSeek"), QVariant(false));
    QTRY_COMPARE(recorder->last("CanPause"), QVariant(false));
    QCOMPARE(recorder->last("CanSeek"), QVariant(false));
}

// From 100 ms into a track of 296 ms (57 ticks of 96 to 500 ms).
void TstMpris::seekAndSetPositionMoveTheTrack_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qlonglong>("us");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("rightTrack");
    QTest::addColumn<qint32>("expected"); // ms; NotMoved, or AnotherTrack

    QTest::newRow("Seek forward") << "Seek" << 150000LL << false << true << 250;
    QTest::newRow("Seek back") << "Seek" << -60000LL << false << true << 40;
    QTest::newRow("Seek before the start") << "Seek" << -500000LL << false << true << 0;
    // The offset counts from 100 ms: 100 + 196 = 296 is exactly the end and still a position in
    // the track. One millisecond more, in the next row, counts as beyond it and acts like Next.
    QTest::newRow("Seek to the end") << "Seek" << 196000LL << false << true << 296;
    QTest::newRow("Seek beyond the end") << "Seek" << 197000LL << false << true << AnotherTrack;
    QTest::newRow("Seek beyond the end, paused")
        << "Seek" << 5000000LL << true << true << AnotherTrack;
    QTest::newRow("Seek while paused") << "Seek" << 50000LL << true << true << 150;
    QTest::newRow("SetPosition") << "SetPosition" << 20000LL << false << true << 20;
    // The two methods treat a bad target differently. Seek stops at the start or moves to the next
    // track, while SetPosition ignores anything outside the track, so this row and "beyond the
    // end" leave it where it was.
    QTest::newRow("SetPosition before the start")
        << "SetPosition" << -1000LL << false << true << NotMoved;
    QTest::newRow("SetPosition to the end") << "SetPosition" << 296000LL << false << true << 296;
    QTest::newRow("SetPosition beyond the end")
        << "SetPosition" << 297000LL << false << true << NotMoved;
    QTest::newRow("SetPosition while paused") << "SetPosition" << 200000LL << true << true << 200;
    QTest::newRow("SetPosition, another track")
        << "SetPosition" << 200000LL << false << false << NotMoved;
}

void TstMpris::seekAndSetPositionMoveTheTrack()
{
    QFETCH(QString, method);
    QFETCH(qlonglong, us);
    QFETCH(bool, paused);
    QFETCH(bool, rightTrack);
    QFETCH(qint32, expected);

    // Stopped, neither moves anything.
    QVERIFY(call(Player, "Seek", {qlonglong(100000)}));
    // NoTrack is the very id published while stopped, so the call can't be turned down merely for
    // naming the wrong track.
    QVERIFY(
        call(Player, "SetPosition", {QVariant::fromValue(QDBusObjectPath(NoTrack)), qlonglong(0)}));
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);

    QVERIFY(call(Player, "Play"));
    QCOMPARE(frm->MMC->Length(), 296);
    const QByteArray file = frm->MMC->FileName();
    play(100);
    if (paused) {
        QVERIFY(call(Player, "Pause"));
        // Time passes during the pause, so a Seek that counted from the clock instead of the held
        // position would land 100 ms too far.
        play(100);
    }
    const QString id = trackId();
    QVariantList args{us};
    if (method == "SetPosition") {
        // With a zero added, the id is still a valid object path but not that of the current
        // track, so it reaches the player and has to be refused there.
        const QString target = rightTrack ? id : id + "0";
        args.prepend(QVariant::fromValue(QDBusObjectPath(target)));
    }
    QVERIFY(call(Player, method, args));
    if (expected == AnotherTrack) {
        // As Next: another track from its start, playing, and no jump signalled.
        QVERIFY(frm->MMC->FileName() != file);
        QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
        QVERIFY(get(Player, "Position").toLongLong() < 10000);
        QVERIFY(trackId() != id);
        // Nothing is expected, so there is no condition to wait for. The pause gives a wrongly
        // sent Seeked signal time to arrive before the check.
        QTest::qWait(50);
        QVERIFY(recorder->seeks.isEmpty());
        return;
    }
    QCOMPARE(frm->MMC->FileName(), file);
    if (expected == NotMoved) {
        QCOMPARE(frm->MMC->Position(), 100);
        QTest::qWait(50);
        QVERIFY(recorder->seeks.isEmpty());
        return;
    }
    QCOMPARE(get(Player, "Position").toLongLong(), qlonglong(expected) * 1000);
    QTRY_COMPARE(recorder->seeks.size(), 1);
    QCOMPARE(recorder->seeks.last(), qlonglong(expected) * 1000);
    // This holds for the paused rows too: moving the position ends the pause.
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
    if (expected < 296) {
        // What sounds fades out first, over a few milliseconds; a paused track is silent.
        play(20);
        // For a target of 250, a track that was playing may stand anywhere from 265 to 270 after
        // 20 ms, since the fade takes up to 5 ms of them. A paused one has nothing to fade and
        // must be at exactly the target plus 20.
        const qint32 fade = paused ? 0 : 5;
        QVERIFY2(frm->MMC->Position() >= expected + 20 - fade &&
                     frm->MMC->Position() <= expected + 20,
                 qPrintable(QString::number(frm->MMC->Position())));
    } else {
        play(Mmc::ReportIntervalMs); // at its end: the next report plays another track
        QVERIFY(frm->MMC->FileName() != file);
    }
}

// Rate is the tempo both ways, told when it changes; Position stays in the song's time.
void TstMpris::rateIsTheTempo_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("tempo");
    QTest::newRow("slower") << 0.75 << 75;
    QTest::newRow("faster") << 1.5 << 150;
    // A rate of 0.1 would be a tempo of 10, which is raised to the lower limit of 50. Likewise 3.0
    // is cut to 200, and 1.234 loses what is finer than a per cent.
    QTest::newRow("below the range") << 0.1 << 50;
    QTest::newRow("above the range") << 3.0 << 200;
    QTest::newRow("rounded to a per cent") << 1.234 << 123;
}

void TstMpris::rateIsTheTempo()
{
    QFETCH(double, rate);
    QFETCH(int, tempo);
    QVERIFY(call(Player, "Play"));
    QDBusMessage m = QDBusMessage::createMethodCall(MediaControls::ServiceName,
                                                    MediaControls::ObjectPath, Properties, "Set");
    m << Player << QStringLiteral("Rate") << QVariant::fromValue(QDBusVariant(rate));
    QCOMPARE(client.call(m, QDBus::BlockWithGui).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(frm->MMC->tempo(), tempo);
    QCOMPARE(get(Player, "Rate"), QVariant(tempo / 100.0));
    QTRY_COMPARE(recorder->last("Rate"), QVariant(tempo / 100.0));
    play(100); // the fade of the start first, then 100 ms at the tempo
    const qlonglong song = get(Player, "Position").toLongLong() / 1000;
    // At a tempo of 150, 100 ms of the device's time cover 150 ms of the song. The lower bound is
    // 5 less, which leaves room for the fade.
    QVERIFY2(song >= tempo - 5 && song <= tempo, qPrintable(QString::number(song)));
    // Set elsewhere (the Lyrics window), the rate follows.
    frm->MMC->setTempo(100);
    QCOMPARE(get(Player, "Rate"), QVariant(1.0));
    QTRY_COMPARE(recorder->last("Rate"), QVariant(1.0));
}

void TstMpris::playOpensTheFolderHighlightedAsAClickDoes_data()
{
    QTest::addColumn<bool>("windowActive");
    QTest::newRow("window active") << true;
    QTest::newRow("another window active") << false;
}

// A folder highlighted with one click opens before Start acts, as it does for a click on
// "Start": the scan covers B's subfolders, not those of the folder shown.
void TstMpris::playOpensTheFolderHighlightedAsAClickDoes()
{
    QFETCH(bool, windowActive);
    QApplication::setActiveWindow(frm.get());
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    frm->dirList->setFocus();
    // The list starts with the chain of folders leading to the one shown, and its subfolders
    // follow. A is therefore the row at chainLength() and B the one after it, which ListIndex()
    // counts as 1.
    const int row = frm->dirList->chainLength() + 1; // B
    const QRect rect = frm->dirList->visualRect(frm->dirList->model()->index(row, 0));
    QTest::mouseClick(frm->dirList->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(frm->dirList->ListIndex(), qint16(1));

    QWidget other;
    if (!windowActive) {
        other.show();
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QCOMPARE(frm->dirList->ListIndex(), qint16(1)); // still only highlighted
        QCOMPARE(frm->dirList->Path(), tree.path("three"));
    }
    QVERIFY(call(Player, "Play"));
    // One track shows that B was opened first. A scan of "three", the folder still shown before
    // the call, would have found three.
    QCOMPARE(frm->playList.TrackCount, qint16(1));
    QCOMPARE(frm->MMC->FileName(), tree.path("three/B/deeper/four.mid"));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
}

void TstMpris::playAndStopHandTheFocusAsAClickDoes_data()
{
    QTest::addColumn<QByteArray>("focus"); // the control with the focus before Play
    QTest::addColumn<bool>("windowActive");
    QTest::newRow("on Start") << QByteArray("Cmd(0)") << true;
    QTest::newRow("on the file list") << QByteArray("filList") << true;
    QTest::newRow("on Start, another window active") << QByteArray("Cmd(0)") << false;
    QTest::newRow("on Quit, another window active") << QByteArray("Cmd(2)") << false;
}

// After Play the focus is on "Stop", and after Stop on "Start", as after the clicks, so a
// following Space stops and starts the jukebox.
void TstMpris::playAndStopHandTheFocusAsAClickDoes()
{
    QFETCH(QByteArray, focus);
    QFETCH(bool, windowActive);
    QApplication::setActiveWindow(frm.get());
    QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    // Looked up by object name, which is the text in the table, such as "Cmd(0)" for Start and
    // "Cmd(2)" for Quit.
    frm->findChild<QWidget*>(QString::fromLatin1(focus))->setFocus(Qt::TabFocusReason);
    QWidget other;
    if (!windowActive) {
        other.show();
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other));
    }

    QVERIFY(call(Player, "Play"));
    QVERIFY(running());
    // focusWidget() names the control that has the focus within this window, or will get it once
    // the window is active, so the check also works while another window is in front.
    QCOMPARE(frm->focusWidget(), frm->Cmd[1]);
    if (!windowActive) {
        QApplication::setActiveWindow(frm.get());
        QVERIFY(QTest::qWaitForWindowActive(frm.get()));
    }
    // Sent to the window and not to a button, so the key goes wherever the focus really is. Sent
    // straight to the button, it would prove nothing about the focus.
    QTest::keyClick(frm->windowHandle(), Qt::Key_Space); // Stop
    QVERIFY(!running());
    QCOMPARE(frm->focusWidget(), frm->Cmd[0]);

    frm->dirList->setPath(tree.path("three")); // back from the album that played
    QVERIFY(call(Player, "Play"));
    frm->filList->setFocus(Qt::TabFocusReason);
    QVERIFY(call(Player, "Stop"));
    QVERIFY(!running());
    QCOMPARE(frm->focusWidget(), frm->Cmd[0]);
    frm->dirList->setPath(tree.path("three"));
    QTest::keyClick(frm->windowHandle(), Qt::Key_Space); // Start
    QVERIFY(running());
}

void TstMpris::playWithNothingToPlayStaysStopped()
{
    frm->dirList->setPath(tree.path("three/A")); // an album: no subfolders
    QVERIFY(call(Player, "Play"));
    QVERIFY(!running());
    QVERIFY(frm->Cmd[0]->isEnabled());
    QCOMPARE(frm->LblName->text(), QString("No music"));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Stopped"));
    QCOMPARE(get(Player, "CanGoNext"), QVariant(false));
    // An invalid value means that no signal ever carried the status. A brief Playing followed by
    // Stopped would be caught here, though the properties alone could not show it.
    QVERIFY(!recorder->last("PlaybackStatus").isValid()); // never said Playing
}

void TstMpris::clicksAndTheNextTrackAreSignalled()
{
    frm->Cmd[0]->click();
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Playing"));
    const QString firstTitle = recorder->last("Metadata").toMap().value("xesam:title").toString();
    QCOMPARE(firstTitle, frm->LblName->text());

    // The track ends on the device's clock; the report after it starts the next one.
    const qsizetype before = recorder->changes.size();
    const QByteArray first = frm->MMC->FileName();
    // Longer than the 296 ms of a track, so the first one ends on the way, but too short for the
    // second to finish as well.
    play(400);
    QVERIFY(frm->MMC->FileName() != first);
    QTRY_VERIFY(recorder->changes.size() > before);
    QCOMPARE(recorder->last("Metadata").toMap().value("xesam:title").toString(),
             frm->LblName->text());
    QVERIFY(frm->LblName->text() != firstTitle);

    frm->Cmd[1]->click();
    QTRY_COMPARE(recorder->last("PlaybackStatus"), QVariant("Stopped"));
}

void TstMpris::forwardAndRestartAreSeeks()
{
    QVERIFY(call(Player, "Play"));
    play(50);
    frm->Cmd[4]->click(); // ">>"
    QTRY_COMPARE(recorder->seeks.size(), 1);
    QCOMPARE(recorder->seeks.last(), qlonglong(frm->MMC->Position()) * 1000);
    // ">>" was pressed at 50 ms, so the jump must have covered at least another 50.
    QVERIFY(recorder->seeks.last() >= 100000);
    frm->Cmd[5]->click(); // "|<"
    QTRY_COMPARE(recorder->seeks.size(), 2);
    QCOMPARE(recorder->seeks.last(), 0);
}

void TstMpris::quitEndsTheProgram()
{
    QVERIFY(call(Player, "Play"));
    // The window reports the end through this signal. The count is checked right after the call,
    // so it has to be sent before the reply, and only once.
    QSignalSpy ended(frm.get(), &FrmMain::programEnded);
    QVERIFY(call(Root, "Quit"));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(frm->MMC->Mode(), Mmc::ModeNotOpen);
}

void TstMpris::secondCopyTakesANameOfItsOwn()
{
    // Another connection is another program to the bus; the first keeps the plain name.
    const QString name = QStringLiteral("%1.instance%2")
                             .arg(MediaControls::ServiceName)
                             .arg(QCoreApplication::applicationPid());
    {
        // The process id in the name is the test's own, since both copies live in one process. The
        // second connection is what makes the bus see another owner, so the plain name held by the
        // fixture is refused to it.
        const QDBusConnection bus = QDBusConnection::connectToBus(address, "second");
        MediaControls second(*frm, bus);
        QCOMPARE(second.serviceName(), name);
        const QDBusMessage m =
            QDBusMessage::createMethodCall(name, MediaControls::ObjectPath, Properties, "Get")
            << Root << "Identity";
        const QDBusMessage reply = client.call(m, QDBus::BlockWithGui);
        QCOMPARE(reply.arguments().value(0).value<QDBusVariant>().variant(), QVariant("Quavorin"));
    }
    // The inner scope has already destroyed the second controls and the local connection object,
    // so this drops the last reference and closes the connection. The bus notices that in its own
    // time, hence the wait for the name to vanish.
    QDBusConnection::disconnectFromBus("second");
    QTRY_VERIFY(!client.interface()->isServiceRegistered(name).value());
    QVERIFY(client.interface()->isServiceRegistered(MediaControls::ServiceName).value());
}

void TstMpris::withoutABusTheWindowRunsSilently()
{
    // The fixture's controls would otherwise still serve this window on the working bus.
    controls.reset();
    const QDBusConnection none =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none");
    QVERIFY(!none.isConnected());
    // Set only after the attempt to connect, so it covers what the controls and the window do
    // without a bus: from here on any Qt warning fails the test.
    QTest::failOnWarning(QRegularExpression(".*"));
    {
        MediaControls off(*frm, none);
        QVERIFY(off.serviceName().isEmpty());
        frm->Cmd[0]->click();
        play(50);
        QVERIFY(running());
        frm->Cmd[1]->click();
        QVERIFY(!running());
    }
    QDBusConnection::disconnectFromBus("none");
}

// The program itself, given the private bus as its session bus: it takes the name, and Quit
// from the bus ends it.
void TstMpris::theProgramOffersItselfOnTheSessionBus()
{
    controls.reset(); // the name is free for the program
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The program looks up its session bus in this variable, which keeps it away from the
    // desktop's real bus and puts it where the client can reach it.
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(QUAVORIN_PROGRAM, QStringList());
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        client.interface()->isServiceRegistered(MediaControls::ServiceName).value(), 20000);
    // The fixture's controls are gone, so the name now leads to the other process and get() and
    // call() talk to the program.
    QCOMPARE(get(Root, "Identity"), QVariant("Quavorin"));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Stopped"));

    QVERIFY(call(Root, "Quit"));
    QVERIFY2(program.waitForFinished(20000), program.readAllStandardError().constData());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY(!client.interface()->isServiceRegistered(MediaControls::ServiceName).value());
}

// `quavorin --soundfont FILE FOLDER`, started elsewhere: the lists show FOLDER, so Play plays
// a track of its subfolders.
void TstMpris::theProgramStartsOnTheFolderGiven()
{
    controls.reset();
    const QByteArray folder = tree.path("given \xE9t\xE9");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QFile::decodeName(tree.path("three")));
    QList<QByteArray> args{folder};
    // The option is passed only where this sound font is installed. Without it the program is
    // started with the folder alone.
    const QByteArray small = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (QFile::exists(QFile::decodeName(small)))
        args = {"--soundfont", small, folder};
    // The folder's name holds bytes that are not UTF-8, while QProcess takes its arguments as
    // QString, so they go through a shell in the form that rawArguments() prepares.
    program.start("sh", rawArguments(QUAVORIN_PROGRAM, args));
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        client.interface()->isServiceRegistered(MediaControls::ServiceName).value(), 20000);
    QVERIFY(call(Player, "Play"));
    QCOMPARE(get(Player, "PlaybackStatus"), QVariant("Playing"));
    // The folder has only this one track below it, so Play must choose it. The 60 seconds it lasts
    // keep it from ending while the test asks, since the program plays in real time.
    QCOMPARE(get(Player, "Metadata").toMap().value("xesam:url").toString(),
             MediaControls::fileUrl(folder + "/A/one.mid"));

    QVERIFY(call(Root, "Quit"));
    QVERIFY2(program.waitForFinished(20000), program.readAllStandardError().constData());
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(program.readAllStandardError().isEmpty(), "no warning");
    QTRY_VERIFY(!client.interface()->isServiceRegistered(MediaControls::ServiceName).value());
}

// Supplies main() with a QApplication, which the windows need. The generated file is included
// below because the classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TstMpris)
#include "tst_mpris.moc"
