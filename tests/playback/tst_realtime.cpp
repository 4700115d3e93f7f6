#include "realtime.h"

#include <QProcess>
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
// policy and priority) and the outcome's line.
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
    std::printf("%d %d\n%s\n", ::sched_getscheduler(tid.load()) & ~SCHED_RESET_ON_FORK,
                param.sched_priority, qPrintable(outcome.line));
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    thread.join();
    return 0;
}

} // namespace

// The audio thread's priority as different users get it: each case runs this program again as
// a child with its own limits and user.
class TstRealtime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threadGetsWhatTheLimitsAllow_data()
    {
        QTest::addColumn<bool>("asUser"); // else as root
        QTest::addColumn<int>("rtprioLimit");
        QTest::addColumn<int>("policy");
        QTest::addColumn<int>("priority");
        QTest::addColumn<QString>("line");
        QTest::newRow("root") << false << 0 << int(SCHED_FIFO) << 60
                              << "the thread runs in real time (SCHED_FIFO, priority 60)";
        // FluidSynth asks for 60 and gets nothing where the limit is lower.
        QTest::newRow("user within RLIMIT_RTPRIO")
            << true << 10 << int(SCHED_FIFO) << 10
            << "the thread runs in real time (SCHED_FIFO, priority 10)";
        QTest::newRow("user without limits or RealtimeKit")
            << true << 0 << int(SCHED_OTHER) << 0
            << "the thread runs without real-time priority, at nice 0 (RLIMIT_RTPRIO is 0; no "
               "system bus for RealtimeKit)";
    }
    void threadGetsWhatTheLimitsAllow()
    {
        QFETCH(bool, asUser);
        QFETCH(int, rtprioLimit);
        QFETCH(int, policy);
        QFETCH(int, priority);
        QFETCH(QString, line);
        if (::geteuid() != 0)
            QSKIP("sets limits and users only as root");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUAVORIN_RAISE_ONE_THREAD", "1");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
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
        QCOMPARE(out[0], QByteArray::number(policy) + ' ' + QByteArray::number(priority));
        QCOMPARE(QString::fromUtf8(out[1]), line);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("QUAVORIN_RAISE_ONE_THREAD")) {
        QCoreApplication app(argc, argv);
        return raiseOneThread();
    }
    QCoreApplication app(argc, argv);
    TstRealtime test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realtime.moc"
