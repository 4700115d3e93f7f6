// The real program on a Wayland desktop: Weston's headless compositor, and a virtual X display
// beside it standing in for XWayland, both started by the test. The program's media controls
// on a private session bus start the jukebox, and its sound goes to a private PulseAudio
// server. Weston logs the Wayland requests of its clients, Xvfb is asked with xwininfo.
#include "frmmain.h"
#include "mediacontrols.h"
#include "midiwriter.h"
#include "pulseserver.h"
#include "sessionbus.h"
#include "stopprocess.h"
#include "temptree.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

constexpr int ScreenWidth = 1280;
constexpr int ScreenHeight = 1024;
const QString WaylandSocket = QStringLiteral("quavorin-test");

struct XWindow
{
    QRect geometry;
    bool viewable = false;
};

// The top-level window named `name` on the X display, if there is one.
std::optional<XWindow> xWindow(const QString& display, const QString& name)
{
    QProcess info;
    info.start("xwininfo", {"-display", display, "-name", name});
    if (!info.waitForFinished(10000) || info.exitCode() != 0)
        return std::nullopt;
    const QString out = QString::fromLocal8Bit(info.readAllStandardOutput());
    const auto field = [&out](const char* label) {
        const QRegularExpression re(QStringLiteral("^\\s*%1:\\s*(\\S+)").arg(label),
                                    QRegularExpression::MultilineOption);
        return re.match(out).captured(1);
    };
    XWindow w;
    w.geometry =
        QRect(field("Absolute upper-left X").toInt(), field("Absolute upper-left Y").toInt(),
              field("Width").toInt(), field("Height").toInt());
    w.viewable = field("Map State") == "IsViewable";
    return w;
}

} // namespace

class TstWaylandDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void withXWaylandTheWindowIsCentredOnX();
    void nativeWaylandKeepsTheFixedSizeAndPlays_data();
    void nativeWaylandKeepsTheFixedSizeAndPlays();

private:
    bool startX(QString* why);
    bool startWeston(QString* why);
    QProcessEnvironment sessionEnvironment() const;
    void startProgram(const QProcessEnvironment& env);
    bool call(const QString& interface, const QString& method);
    void quitProgram();
    QStringList desktopLines() const;

    QTemporaryDir dir;
    QString runtimeDir;
    QProcess xServer;
    QString xDisplay;
    QProcess weston;
    QString westonLog; // the compositor's log of its clients' requests
    PrivateSessionBus bus;
    QDBusConnection client{QString()};
    PrivatePulseServer pulse;
    TempTree tree;
    QProcess program;
    QString programErrors;
};

bool TstWaylandDesktop::startX(QString* why)
{
    // -displayfd: the server takes a free display and writes its number to our pipe.
    // -noreset: else it starts afresh as each xwininfo leaves, dropping a client that connects
    // meanwhile.
    xServer.setProcessChannelMode(QProcess::SeparateChannels);
    xServer.setStandardErrorFile(QProcess::nullDevice());
    xServer.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                           QStringLiteral("%1x%2x24").arg(ScreenWidth).arg(ScreenHeight),
                           "-nolisten", "tcp", "-noreset"});
    if (!xServer.waitForStarted(5000)) {
        *why = "Xvfb is not installed (xvfb)";
        return false;
    }
    if (xServer.waitForReadyRead(10000))
        xDisplay = ':' + QString::fromLatin1(xServer.readLine()).trimmed();
    if (xDisplay.size() < 2) {
        *why = "Xvfb did not start";
        return false;
    }
    return true;
}

bool TstWaylandDesktop::startWeston(QString* why)
{
    // The compositor logs to its standard error, with every request of its clients.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    env.remove("WAYLAND_DISPLAY");
    env.remove("DISPLAY");
    weston.setProcessEnvironment(env);
    weston.setProcessChannelMode(QProcess::MergedChannels);
    connect(&weston, &QProcess::readyRead, this,
            [this] { westonLog += QString::fromUtf8(weston.readAll()); });
    weston.start("weston", {"--backend=headless-backend.so", "--socket=" + WaylandSocket,
                            "--idle-time=0", "--no-config", "--logger-scopes=log,proto"});
    if (!weston.waitForStarted(5000)) {
        *why = "weston is not installed (weston)";
        return false;
    }
    const QString socket = QDir(runtimeDir).filePath(WaylandSocket);
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(socket)) {
        if (weston.state() != QProcess::Running || deadline.hasExpired()) {
            *why = "weston did not start: " + westonLog;
            return false;
        }
        QTest::qWait(20);
    }
    return true;
}

void TstWaylandDesktop::initTestCase()
{
    QVERIFY(dir.isValid());
    QString why;
    QVERIFY(QDir(dir.path()).mkpath("bus"));
    QVERIFY2(bus.start(dir.filePath("bus"), &why), qPrintable(why));
    client = QDBusConnection::connectToBus(bus.address(), "client");
    QVERIFY(client.isConnected());
    QVERIFY(QDir(dir.path()).mkpath("pulse"));
    QVERIFY2(pulse.start(dir.filePath("pulse"), &why), qPrintable(why));
    QVERIFY(pulse.startRecording());

    // A Wayland compositor serves only a runtime folder that no one else can enter.
    runtimeDir = dir.filePath("runtime");
    QVERIFY(QDir(dir.path()).mkpath("runtime"));
    QVERIFY(
        QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY2(!QStandardPaths::findExecutable("xwininfo").isEmpty(),
             "xwininfo is not installed (x11-utils)");
    QVERIFY2(startX(&why), qPrintable(why));
    QVERIFY2(startWeston(&why), qPrintable(why));

    // The program starts in this folder: its subfolder's tracks are the play list.
    QVERIFY(tree.isValid());
    QVERIFY(tree.file("Songs/long.mid", MidiWriter::oneNote(20000)));
    connect(&program, &QProcess::readyReadStandardError, this,
            [this] { programErrors += QString::fromLocal8Bit(program.readAllStandardError()); });
}

void TstWaylandDesktop::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus("client");
    stopProcess(weston);
    stopProcess(xServer);
}

void TstWaylandDesktop::cleanup()
{
    stopProcess(program);
}

// A desktop session: both displays, its own runtime folder, bus and audio server, and the
// program's platform line shown.
QProcessEnvironment TstWaylandDesktop::sessionEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    env.insert("WAYLAND_DISPLAY", WaylandSocket);
    env.insert("DISPLAY", xDisplay);
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.insert("PULSE_SERVER", pulse.address());
    env.insert("PIPEWIRE_REMOTE", pulse.noPipeWire());
    env.insert("QT_LOGGING_RULES", "quavorin.desktop.debug=true");
    // Under AddressSanitizer, whole stacks: the leak suppressions name functions of Qt's
    // Wayland client, which the fast unwinder does not see from inside libwayland and Mesa.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0");
    return env;
}

void TstWaylandDesktop::startProgram(const QProcessEnvironment& env)
{
    westonLog.clear(); // from here on, the requests of this program and of Weston's own clients
    programErrors.clear();
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QFile::decodeName(tree.path()));
    program.start(QUAVORIN_PROGRAM, QStringList());
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY2_WITH_TIMEOUT(
        client.interface()->isServiceRegistered(MediaControls::ServiceName).value() ||
            program.state() == QProcess::NotRunning,
        qPrintable(programErrors), 20000);
    QVERIFY2(program.state() == QProcess::Running, qPrintable(programErrors));
}

bool TstWaylandDesktop::call(const QString& interface, const QString& method)
{
    const QDBusMessage reply = client.call(QDBusMessage::createMethodCall(
        MediaControls::ServiceName, MediaControls::ObjectPath, interface, method));
    // What the bus answered, and whether the program was still there and what it said.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        programErrors += QString::fromLocal8Bit(program.readAllStandardError());
        qWarning("%s.%s: %s: %s (the program %s)\n%s", qPrintable(interface), qPrintable(method),
                 qPrintable(reply.errorName()), qPrintable(reply.errorMessage()),
                 program.state() == QProcess::Running ? "runs" : "has ended",
                 qPrintable(programErrors));
    }
    return reply.type() == QDBusMessage::ReplyMessage;
}

void TstWaylandDesktop::quitProgram()
{
    QVERIFY(call("org.mpris.MediaPlayer2", "Quit"));
    QVERIFY2(program.waitForFinished(20000), qPrintable(programErrors));
    programErrors += QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
             qPrintable(programErrors));
}

// The program's lines in quavorin.desktop that name its platform.
QStringList TstWaylandDesktop::desktopLines() const
{
    return programErrors.split('\n').filter(QRegularExpression("^quavorin\\.desktop: platform "));
}

void TstWaylandDesktop::withXWaylandTheWindowIsCentredOnX()
{
    startProgram(sessionEnvironment());
    if (QTest::currentTestFailed())
        return;

    std::optional<XWindow> window;
    QTRY_VERIFY_WITH_TIMEOUT((window = xWindow(xDisplay, "Quavorin")) && window->viewable, 20000);
    QCOMPARE(window->geometry.size(), QSize(FrmMain::ClientWidth, FrmMain::ClientHeight));
    // No window manager frames it here: the outer frame is the client area.
    const QPoint centre((ScreenWidth - FrmMain::ClientWidth) / 2,
                        (ScreenHeight - FrmMain::ClientHeight) / 2);
    QVERIFY2(
        (window->geometry.topLeft() - centre).manhattanLength() <= 2,
        qPrintable(QStringLiteral("at %1,%2").arg(window->geometry.x()).arg(window->geometry.y())));
    QVERIFY2(!westonLog.contains("set_app_id(\"io.github.quavorin.quavorin\")"),
             "the window is on Wayland too");
    const QStringList lines = desktopLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("quavorin.desktop: platform xcb: Wayland session with XWayland"),
             qPrintable(lines[0]));

    quitProgram();
}

void TstWaylandDesktop::nativeWaylandKeepsTheFixedSizeAndPlays_data()
{
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, when set
    QTest::addColumn<QString>("display");  // DISPLAY: "x" the virtual X display, "" unset
    QTest::addColumn<QString>("why");

    QTest::newRow("asked for") << "wayland"
                               << "x"
                               << "set by QT_QPA_PLATFORM";
    QTest::newRow("no XWayland") << ""
                                 << ""
                                 << "Wayland session without XWayland";
    QTest::newRow("XWayland does not answer") << ""
                                              << ":4999"
                                              << "Wayland session; XWayland on :4999 does not "
                                                 "answer";
}

void TstWaylandDesktop::nativeWaylandKeepsTheFixedSizeAndPlays()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, why);

    QProcessEnvironment env = sessionEnvironment();
    if (!platform.isEmpty())
        env.insert("QT_QPA_PLATFORM", platform);
    if (display.isEmpty())
        env.remove("DISPLAY");
    else if (display != "x")
        env.insert("DISPLAY", display);
    startProgram(env);
    if (QTest::currentTestFailed())
        return;

    // Its window is a Wayland top-level of this compositor that cannot be resized.
    const QRegularExpression appId(
        "client (0x[0-9a-f]+) rq "
        "xdg_toplevel@(\\d+)\\.set_app_id\\(\"io\\.github\\.quavorin\\.quavorin\"\\)");
    QRegularExpressionMatch toplevel;
    QTRY_VERIFY2_WITH_TIMEOUT((toplevel = appId.match(westonLog)).hasMatch(),
                              qPrintable(programErrors), 20000);
    const QString self = QRegularExpression::escape(toplevel.captured(1)) + " rq xdg_toplevel@" +
                         toplevel.captured(2) + "\\.";
    const QString size =
        QStringLiteral("\\(%1, %2\\)").arg(FrmMain::ClientWidth).arg(FrmMain::ClientHeight);
    QVERIFY2(westonLog.contains(QRegularExpression(self + "set_min_size" + size)),
             qPrintable(westonLog));
    QVERIFY(westonLog.contains(QRegularExpression(self + "set_max_size" + size)));
    QVERIFY(westonLog.contains(QRegularExpression(self + "set_title\\(\"Quavorin\"\\)")));
    QVERIFY2(!xWindow(xDisplay, "Quavorin"), "the window is on X too");

    const QStringList lines = desktopLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("quavorin.desktop: platform wayland: " + why),
             qPrintable(lines[0]));

    // Play starts the jukebox on the folder shown; the note reaches the audio server.
    const qsizetype heardFrom = pulse.sampleCount();
    QVERIFY(call("org.mpris.MediaPlayer2.Player", "Play"));
    const auto peak = [this, heardFrom] {
        float p = 0;
        for (qsizetype i = heardFrom; i < pulse.sampleCount(); ++i)
            p = std::max(p, std::fabs(pulse.samples()[i]));
        return p;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(peak() > 0.01f, qPrintable(programErrors), 30000);

    quitProgram();
}

QTEST_MAIN(TstWaylandDesktop)
#include "tst_waylanddesktop.moc"
