// The built program on a desktop of the test's own, read as a screen reader reads it over the
// accessibility bus, its window placed by a window manager that draws frames (openbox) or by
// none, and driven from the desktop's media controls and the keyboard.
#include "desktopsession.h"
#include "frmmain.h"
#include "karaokewriter.h"
#include "mediacontrols.h"
#include "temptree.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <optional>

namespace {

// Words in Windows-1252, as an old karaoke file has them: a title, then two lines from 1 s on
// (by then a screen reader's listener, registered before Play, has reached the program).
QByteArray karaoke()
{
    constexpr uint32_t second = KaraokeWriter::TicksPerSecond;
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 3 * second);
    k.header("@TL'\xe9t\xe9")
        .text(second, "\\D\xe9j\xe0 ")
        .text(second + 48, "vu")
        .text(second + 96, "/c'est ")
        .text(second + 144, "fini");
    return k.bytes();
}
const QString Words = QStringLiteral("L'été\n\nDéjà vu\nc'est fini");

QStringList strings(const QJsonValue& v)
{
    QStringList out;
    for (const QJsonValue s : v.toArray())
        out << s.toString();
    return out;
}

// The objects under `node` (itself included), depth first.
void flatten(const QJsonObject& node, QList<QJsonObject>& out)
{
    out << node;
    for (const QJsonValue child : node.value("children").toArray())
        flatten(child.toObject(), out);
}

std::optional<QJsonObject> findNode(const QJsonValue& tree, const QString& role,
                                    const QString& name)
{
    QList<QJsonObject> all;
    flatten(tree.toObject(), all);
    for (const QJsonObject& o : all) {
        if (o.value("role").toString() == role && o.value("name").toString() == name)
            return o;
    }
    return std::nullopt;
}

} // namespace

class TstDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void windowTextsReadOverTheBus();
    void lyricsReadAsOnScreenAndTheCurrentLineAnnounced();
    void onlyTheControlWithTheFocusIsFocused();
    void singersControlsReadAndToldOverTheBus();
    void theWindowsFrameIsCentred_data();
    void theWindowsFrameIsCentred();

private:
    bool startSession(DesktopSession& session, DesktopSession::WindowManager wm);
    bool callPlayer(DesktopSession& session, const QString& method);
    QString folder(const QByteArray& rel) const { return QFile::decodeName(tree.path(rel)); }
    // The program on the folder of karaoke words, its Lyrics window open as it was last time.
    bool startWithTheLyricsOpen()
    {
        QDir().mkpath(QFileInfo(desktop->settingsFile()).path());
        QFile settings(desktop->settingsFile());
        if (!settings.open(QIODevice::WriteOnly) || settings.write("[lyrics]\nopen=true\n") < 0)
            return false;
        settings.close();
        desktop->startProgram(folder("words"));
        return true;
    }

    TempTree tree;
    std::unique_ptr<DesktopSession> desktop; // with openbox
};

void TstDesktop::initTestCase()
{
    const QString missing = DesktopSession::missing();
    if (!missing.isEmpty()) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL(qPrintable(missing));
        QSKIP(qPrintable(missing));
    }
    QVERIFY(tree.isValid());
    QVERIFY(tree.file("words/A/song.kar", karaoke()));
    desktop = std::make_unique<DesktopSession>();
    QVERIFY(startSession(*desktop, DesktopSession::WithWindowManager));
}

void TstDesktop::cleanup()
{
    if (desktop) {
        desktop->stopWatching();
        stopProcess(desktop->program());
        QFile::remove(desktop->settingsFile());
    }
}

bool TstDesktop::startSession(DesktopSession& session, DesktopSession::WindowManager wm)
{
    QString why;
    if (!session.start(wm, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    return true;
}

// Over the session bus, as the desktop's media controls call it.
bool TstDesktop::callPlayer(DesktopSession& session, const QString& method)
{
    QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), "controls");
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                       QStringLiteral("org.mpris.MediaPlayer2.Player"), method));
    QDBusConnection::disconnectFromBus("controls");
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Every label's text can be read as text, with the label's name, while a track plays.
void TstDesktop::windowTextsReadOverTheBus()
{
    desktop->startProgram(folder("words"));
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(callPlayer(*desktop, "Play"), 10000);

    QJsonValue tree;
    QTRY_VERIFY_WITH_TIMEOUT(
        (tree = desktop->atspi({"tree", "Quavorin"})).isObject() &&
            findNode(tree, "label", "Played").value_or(QJsonObject()).value("text") != "" &&
            findNode(tree, "label", "Clock").value_or(QJsonObject()).value("text") != "",
        10000);
    const struct
    {
        const char* name;
        const char* text; // a regular expression
    } labels[] = {
        {"Track name", "song\\.kar"},  {"Clock", "\\d{1,2}:\\d\\d(:\\d\\d)?.*"},
        {"Start of the track", "0 %"}, {"Played", "\\d+([.,]\\d)? %"},
        {"End of the track", "100 %"}, {"Credits", "Quavorin © .*FluidSynth"},
    };
    for (const auto& label : labels) {
        const std::optional<QJsonObject> node = findNode(tree, "label", label.name);
        QVERIFY2(node, label.name);
        QVERIFY2(node->value("interfaces").toArray().contains("Text"), label.name);
        const QString text = node->value("text").toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^%1$").arg(label.text)).match(text).hasMatch(),
                 qPrintable(QStringLiteral("%1: \"%2\"").arg(label.name, text)));
    }
    for (const char* button :
         {"Start", "Stop", "Quit", "Next track", "Forward 100 milliseconds", "Restart track"})
        QVERIFY2(findNode(tree, "push button", button), button);
}

// The whole words, in the Lyrics window, read by word and by line, decoded as on screen; the
// line being sung is read as text, and told once as each line comes.
void TstDesktop::lyricsReadAsOnScreenAndTheCurrentLineAnnounced()
{
    QVERIFY(startWithTheLyricsOpen());
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(desktop->watch({"object:text-changed:insert"}), qPrintable(desktop->errors()));
    QTRY_VERIFY_WITH_TIMEOUT(callPlayer(*desktop, "Play"), 10000);

    // The track lasts 3 s: its last line is sung after 1.5 s, and stays after its end.
    const auto currentLine = [this] {
        return desktop->atspi({"read", "Quavorin", "Current line"}).toObject().value("text");
    };
    QTRY_COMPARE_WITH_TIMEOUT(currentLine(), QJsonValue("c'est fini"), 10000);

    const QJsonObject words =
        desktop->atspi({"read", "Quavorin", "Lyrics@document frame"}).toObject();
    QVERIFY2(!words.isEmpty(), qPrintable(desktop->errors()));
    QCOMPARE(words.value("text").toString(), Words);
    QStringList wordList = strings(words.value("words"));
    QCOMPARE(wordList.join(QString()), Words);
    wordList.replaceInStrings(QRegularExpression("\\s+"), QString());
    wordList.removeAll(QString());
    QCOMPARE(wordList, (QStringList{"L'été", "Déjà", "vu", "c'est", "fini"}));
    const QStringList lines = strings(words.value("lines"));
    QCOMPARE(lines, (QStringList{"L'été\n", "\n", "Déjà vu\n", "c'est fini"}));

    // Each line told once, in the order sung (the last one may still be on its way).
    const auto told = [this] {
        QStringList lines;
        for (const QJsonObject& e : desktop->events()) {
            if (e.value("name") == "Current line")
                lines << e.value("text").toString();
        }
        return lines;
    };
    const QStringList sung{"Déjà vu", "c'est fini"};
    QTRY_COMPARE_WITH_TIMEOUT(told(), sung, 10000);
    QCOMPARE(currentLine(), QJsonValue("c'est fini")); // a reading later, nothing more told
    QCOMPARE(told(), sung);
}

// Tab through the window: after each press the control with the focus, and for a list its
// current entry, are focused for a screen reader; nothing else is.
void TstDesktop::onlyTheControlWithTheFocusIsFocused()
{
    desktop->startProgram(folder("words/A"));
    if (QTest::currentTestFailed())
        return;
    const auto focused = [this] {
        QStringList out;
        for (const QJsonValue o : desktop->atspi({"focused", "Quavorin"}).toArray())
            out << o["role"].toString() + ": " + o["name"].toString();
        return out;
    };
    QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringList{"push button: Start"}, 10000);
    const QList<QStringList> steps = {
        {"push button: Quit"},
        {"combo box: /"},
        {"list: Folders", "list item: A"},
        {"list: Tracks in the folder", "list item: song.kar"},
        {"push button: Start"}, // ">|", ">>" and "|<" are off while stopped
        {"push button: Quit"},
    };
    for (const QStringList& expected : steps) {
        QVERIFY(!desktop->atspi({"key", "Tab"}).isNull());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), expected, 5000);
    }
}

// The Lyrics window's Key and Tempo: their names, values and ranges read over the bus, and a
// change told, here the tempo set from the media controls.
void TstDesktop::singersControlsReadAndToldOverTheBus()
{
    QVERIFY(startWithTheLyricsOpen());
    if (QTest::currentTestFailed())
        return;
    const auto control = [this](const char* name) {
        return desktop->atspi({"value", "Quavorin", QString::fromLatin1(name) + "@spin button"})
            .toObject();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!control("Tempo").isEmpty(), 10000);
    const QJsonObject key = control("Key");
    QCOMPARE(key.value("value").toDouble(), 0.0);
    QCOMPARE(key.value("minimum").toDouble(), -12.0);
    QCOMPARE(key.value("maximum").toDouble(), 12.0);
    QCOMPARE(control("Tempo").value("maximum").toDouble(), 200.0);
    QVERIFY2(desktop->watch({"object:property-change:accessible-value", "object:value-changed"}),
             qPrintable(desktop->errors()));
    QTRY_VERIFY_WITH_TIMEOUT(callPlayer(*desktop, "Play"), 10000);

    QDBusConnection bus = QDBusConnection::connectToBus(desktop->busAddress(), "rate");
    QDBusMessage set = QDBusMessage::createMethodCall(
        MediaControls::ServiceName, MediaControls::ObjectPath,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.mpris.MediaPlayer2.Player") << QStringLiteral("Rate")
        << QVariant::fromValue(QDBusVariant(0.8));
    QCOMPARE(bus.call(set).type(), QDBusMessage::ReplyMessage);
    QDBusConnection::disconnectFromBus("rate");
    QTRY_COMPARE_WITH_TIMEOUT(control("Tempo").value("value").toDouble(), 80.0, 5000);
    QCOMPARE(control("Tempo").value("text").toString(), QStringLiteral("80 %"));
    const auto toldTempo = [this] {
        for (const QJsonObject& e : desktop->events())
            if (e.value("name") == "Tempo")
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(toldTempo(), 5000);
}

void TstDesktop::theWindowsFrameIsCentred_data()
{
    QTest::addColumn<bool>("windowManager");
    QTest::newRow("openbox") << true;
    QTest::newRow("no window manager") << false;
}

// The outer frame, title bar and borders included, lies in the middle of the screen.
void TstDesktop::theWindowsFrameIsCentred()
{
    QFETCH(bool, windowManager);
    DesktopSession bare;
    DesktopSession* session = desktop.get();
    if (!windowManager) {
        QVERIFY(startSession(bare, DesktopSession::NoWindowManager));
        session = &bare;
    }
    session->startProgram(folder("words"));
    if (QTest::currentTestFailed())
        return;

    const auto field = [](const QString& out, const char* label) {
        const QRegularExpression re(QStringLiteral("^\\s*%1:\\s*(\\S+)").arg(label),
                                    QRegularExpression::MultilineOption);
        return re.match(out).captured(1);
    };
    QString info;
    QTRY_VERIFY_WITH_TIMEOUT(
        field(info = session->xwininfo({"-name", "Quavorin"}), "Map State") == "IsViewable", 10000);
    const QRect client(field(info, "Absolute upper-left X").toInt(),
                       field(info, "Absolute upper-left Y").toInt(), field(info, "Width").toInt(),
                       field(info, "Height").toInt());
    QCOMPARE(client.size(), QSize(FrmMain::ClientWidth, FrmMain::ClientHeight));
    // left, right, top, bottom; none without a window manager.
    QMargins frame;
    const QString id = QRegularExpression("Window id: (0x[0-9a-f]+)").match(info).captured(1);
    const QString extents = session->xprop({"-id", id, "_NET_FRAME_EXTENTS"});
    const QRegularExpressionMatch m =
        QRegularExpression("= (\\d+), (\\d+), (\\d+), (\\d+)").match(extents);
    if (windowManager) {
        QVERIFY2(m.hasMatch(), qPrintable(extents));
        frame = QMargins(m.captured(1).toInt(), m.captured(3).toInt(), m.captured(2).toInt(),
                         m.captured(4).toInt());
        QVERIFY(frame.top() > frame.bottom()); // a title bar
    } else {
        QVERIFY2(!m.hasMatch(), qPrintable(extents));
    }
    const QRect outer = client.marginsAdded(frame);
    const QPoint centred((DesktopSession::ScreenWidth - outer.width()) / 2,
                         (DesktopSession::ScreenHeight - outer.height()) / 2);
    QVERIFY2((outer.topLeft() - centred).manhattanLength() <= 2,
             qPrintable(QStringLiteral("frame at %1,%2, centred at %3,%4")
                            .arg(outer.x())
                            .arg(outer.y())
                            .arg(centred.x())
                            .arg(centred.y())));
    stopProcess(session->program());
}

QTEST_GUILESS_MAIN(TstDesktop)
#include "tst_desktop.moc"
