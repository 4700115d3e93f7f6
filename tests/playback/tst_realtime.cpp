#include "mmc.h"
#include "pipewireserver.h"
#include "pulseserver.h"
#include "realtime.h"
#include "realtimekit.h"
#include "soundlines.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// In the child: raises a thread of its own and prints what the kernel then shows for it (its
// policy and priority, the process's hard RLIMIT_RTTIME, -1 for none) and the outcome's line.
int raiseOneThread()
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<pid_t> tid{0};
    std::thread thread([&] {
        tid.store(ThreadPriority::currentThreadId());
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    });
    while (!tid.load())
        std::this_thread::yield();
    const ThreadPriority::Outcome outcome = ThreadPriority::raise(tid.load(), "the thread");
    sched_param param{};
    ::sched_getparam(tid.load(), &param);
    rlimit rttime{};
    ::getrlimit(RLIMIT_RTTIME, &rttime);
    std::printf("%d %d %lld\n%s\n", ::sched_getscheduler(tid.load()) & ~SCHED_RESET_ON_FORK,
                param.sched_priority,
                rttime.rlim_max == RLIM_INFINITY ? -1LL : (long long)rttime.rlim_max,
                qPrintable(outcome.line));
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    thread.join();
    return 0;
}

// In the child: opens the device's output on a server of its own (`output`: PipeWire or
// PulseAudio) and prints the lines said about its threads' priority, then how each of this
// process's threads in real time is scheduled ("SCHED_RR 20"), as the kernel shows it.
int openOutput(const QString& output)
{
    QTemporaryDir dir;
    PrivatePipeWireServer pipewire;
    PrivatePulseServer pulse;
    QString why;
    if (output == "PipeWire" ? !pipewire.start(dir.filePath("pipewire"), &why)
                             : !pulse.start(dir.filePath("pulse"), &why)) {
        std::printf("%s\n", qPrintable(why));
        return 5;
    }
    if (output == "PipeWire") {
        qputenv("PIPEWIRE_REMOTE", QFile::encodeName(pipewire.socket()));
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + dir.filePath("no-server")));
    } else {
        pulse.serveThisProcess();
    }
    QLoggingCategory::setFilterRules(QStringLiteral("quavorin.sound.info=true"));
    qInstallMessageHandler(keepSoundLine);
    Mmc::Options options;
    options.loudnessCache = QStringLiteral("none");
    Mmc mmc(options);
    if (!mmc.waitUntilReady(60000) || !mmc.hasSoundFont())
        return 6;
    mmc.setOutputWanted(true);
    // The priority is raised before the output is said to play.
    for (QDeadlineTimer deadline(15000); mmc.outputName() != output && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    {
        QMutexLocker lock(&soundLinesMutex);
        for (const QString& line : soundLines)
            if (line.startsWith("the audio thread") || line.startsWith("the thread of"))
                std::printf("%s\n", qPrintable(line));
    }
    for (const QString& tid :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const int policy = ::sched_getscheduler(tid.toInt()) & ~SCHED_RESET_ON_FORK;
        sched_param param{};
        ::sched_getparam(tid.toInt(), &param);
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            std::printf("%s %d\n", policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR",
                        param.sched_priority);
    }
    std::fflush(stdout);
    mmc.setOutputWanted(false);
    return mmc.outputName() == output ? 0 : 7;
}

} // namespace

// The audio thread's priority as different users get it: each case runs this program again as
// a child with its own limits and user, and with RealtimeKit on a private system bus where the
// case has it (a user that polkit lets ask it, one it refuses, or a daemon that went away).
class TstRealtime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threadGetsWhatTheLimitsAllow_data()
    {
        QTest::addColumn<bool>("asUser"); // else as root
        QTest::addColumn<int>("rtprioLimit");
        // "": no system bus; "grants", "nice only", "refuses", "gone"
        QTest::addColumn<QString>("realtimeKit");
        QTest::addColumn<QStringList>("rtkitArguments");
        QTest::addColumn<int>("policy");
        QTest::addColumn<int>("priority");
        QTest::addColumn<int>("rttime");
        QTest::addColumn<QString>("line");
        QTest::newRow("root") << false << 0 << "" << QStringList() << int(SCHED_FIFO) << 60 << -1
                              << "the thread runs in real time (SCHED_FIFO, priority 60)";
        // FluidSynth asks for 60 and gets nothing where the limit is lower.
        QTest::newRow("user within RLIMIT_RTPRIO")
            << true << 10 << "" << QStringList() << int(SCHED_FIFO) << 10 << -1
            << "the thread runs in real time (SCHED_FIFO, priority 10)";
        QTest::newRow("user without limits or RealtimeKit")
            << true << 0 << "" << QStringList() << int(SCHED_OTHER) << 0 << -1
            << "the thread runs without real-time priority, at nice 0 (RLIMIT_RTPRIO is 0; no "
               "system bus for RealtimeKit)";
        // RealtimeKit grants at most its own highest priority (20 unless told), and only to a
        // process whose hard RLIMIT_RTTIME is within its RTTimeUSecMax.
        QTest::newRow("user through RealtimeKit")
            << true << 0 << "grants" << QStringList() << int(SCHED_RR) << 20 << 200000
            << "the thread runs in real time through RealtimeKit (SCHED_RR, priority 20)";
        QTest::newRow("user through RealtimeKit with lower limits")
            << true << 0 << "grants"
            << QStringList{"--max-realtime-priority=5", "--rttime-usec-max=50000"} << int(SCHED_RR)
            << 5 << 50000
            << "the thread runs in real time through RealtimeKit (SCHED_RR, priority 5)";
        QTest::newRow("user that polkit refuses")
            << true << 0 << "refuses" << QStringList() << int(SCHED_OTHER) << 0 << 200000
            << "the thread runs without real-time priority, at nice 0 (RLIMIT_RTPRIO is 0; "
               "RealtimeKit: org.freedesktop.DBus.Error.AccessDenied (Operation not permitted))";
        // It may raise the nice level where real time is refused.
        QTest::newRow("user that polkit lets only raise its nice level")
            << true << 0 << "nice only" << QStringList() << int(SCHED_OTHER) << 0 << 200000
            << "the thread runs without real-time priority, at nice -11 (RLIMIT_RTPRIO is 0; "
               "RealtimeKit: org.freedesktop.DBus.Error.AccessDenied (Operation not permitted))";
        QTest::newRow("RealtimeKit gone")
            << true << 0 << "gone" << QStringList() << int(SCHED_OTHER) << 0 << -1
            << "the thread runs without real-time priority, at nice 0 (RLIMIT_RTPRIO is 0; "
               "RealtimeKit: org.freedesktop.DBus.Error.ServiceUnknown)";
    }
    void threadGetsWhatTheLimitsAllow()
    {
        QFETCH(bool, asUser);
        QFETCH(int, rtprioLimit);
        QFETCH(QString, realtimeKit);
        QFETCH(QStringList, rtkitArguments);
        QFETCH(int, policy);
        QFETCH(int, priority);
        QFETCH(int, rttime);
        QFETCH(QString, line);
        if (::geteuid() != 0)
            QSKIP("sets limits and users only as root");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUAVORIN_RAISE_ONE_THREAD", "1");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
        QTemporaryDir dir;
        PrivateRealtimeKit kit;
        if (!realtimeKit.isEmpty()) {
            QString why;
            const QString user = realtimeKit == "refuses" ? QString() : QStringLiteral("nobody");
            const QString actions =
                realtimeKit == "nice only"
                    ? QStringLiteral("org.freedesktop.RealtimeKit1.acquire-high-priority")
                    : QStringLiteral("org.freedesktop.RealtimeKit1.");
            if (!kit.start(dir.path(), user, rtkitArguments, &why, actions))
                QSKIP(qPrintable(why));
            if (realtimeKit == "gone")
                kit.stopRealtimeKit();
            env.insert("DBUS_SYSTEM_BUS_ADDRESS", kit.address());
        }
        QProcess child;
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([asUser, rtprioLimit] {
            const rlimit limit{rlim_t(rtprioLimit), rlim_t(rtprioLimit)};
            if (::setrlimit(RLIMIT_RTPRIO, &limit) != 0)
                ::_exit(4); // raising it takes CAP_SYS_RESOURCE, which a container may withhold
            const rlimit noNice{0, 0};
            ::setrlimit(RLIMIT_NICE, &noNice);
            if (asUser && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
        });
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(20000));
        if (child.exitCode() == 4)
            QSKIP("RLIMIT_RTPRIO cannot be raised here");
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> out = child.readAllStandardOutput().split('\n');
        QVERIFY(out.size() >= 2);
        QVERIFY2(out[1] == line.toUtf8(), qPrintable(out[1] + "\nrtkit-daemon: " + kit.log()));
        QCOMPARE(out[0], QByteArray::number(policy) + ' ' + QByteArray::number(priority) + ' ' +
                             QByteArray::number(rttime));
    }

    // The device's output as an ordinary user, the servers too (as on a desktop): the output's
    // threads get real time through RealtimeKit, PipeWire's data thread by PipeWire's own
    // request or else ours; without RealtimeKit they say why not. Each line is said once.
    void outputThreadsOfAnOrdinaryUser_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("realtimeKit");
        QTest::addColumn<QStringList>("said"); // the lines, then the threads in real time
        const QString none = QStringLiteral(
            " runs without real-time priority, at nice 0 (RLIMIT_RTPRIO is 0; no system bus for "
            "RealtimeKit)");
        const QString granted =
            QStringLiteral(" runs in real time through RealtimeKit (SCHED_RR, priority 20)");
        const QString library = QStringLiteral("the thread of PulseAudio's client library");
        // PipeWire's client library asks RealtimeKit itself: the thread has real time already.
        QTest::newRow("PipeWire, RealtimeKit")
            << "PipeWire" << true
            << QStringList{"the audio thread runs in real time (SCHED_RR, priority 20)",
                           "SCHED_RR 20"};
        QTest::newRow("PipeWire, nothing")
            << "PipeWire" << false << QStringList{"the audio thread" + none};
        QTest::newRow("PulseAudio, RealtimeKit")
            << "PulseAudio" << true
            << QStringList{"the audio thread" + granted, library + granted, "SCHED_RR 20",
                           "SCHED_RR 20"};
        QTest::newRow("PulseAudio, nothing")
            << "PulseAudio" << false << QStringList{"the audio thread" + none, library + none};
    }
    void outputThreadsOfAnOrdinaryUser()
    {
        QFETCH(QString, output);
        QFETCH(bool, realtimeKit);
        QFETCH(QStringList, said);
        if (::geteuid() != 0)
            QSKIP("sets users only as root");
        QTemporaryDir dir;
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));
        const QString home = dir.filePath("home");
        QVERIFY(QDir().mkpath(home));
        QCOMPARE(::chown(QFile::encodeName(home).constData(), 65534, 65534), 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUAVORIN_OPEN_OUTPUT", output);
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.insert(name, home);
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
        PrivateRealtimeKit kit;
        if (realtimeKit) {
            QString why;
            if (!kit.start(dir.filePath("rtkit"), QStringLiteral("nobody"), {}, &why))
                QSKIP(qPrintable(why));
            env.insert("DBUS_SYSTEM_BUS_ADDRESS", kit.address());
        }
        QProcess child;
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([] {
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_RTPRIO, &none);
            ::setrlimit(RLIMIT_NICE, &none);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
        });
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(90000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        if (child.exitCode() == 5)
            QSKIP(qPrintable(out));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(out.split('\n'), said);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("QUAVORIN_OPEN_OUTPUT")) {
        QCoreApplication app(argc, argv);
        return openOutput(qEnvironmentVariable("QUAVORIN_OPEN_OUTPUT"));
    }
    if (qEnvironmentVariableIsSet("QUAVORIN_RAISE_ONE_THREAD")) {
        QCoreApplication app(argc, argv);
        return raiseOneThread();
    }
    QCoreApplication app(argc, argv);
    TstRealtime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realtime.moc"
