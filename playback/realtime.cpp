#include "realtime.h"

#include "logging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMutex>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// FluidSynth's own default for its drivers' threads; RealtimeKit and RLIMIT_RTPRIO may allow
// less, which is taken then.
constexpr int WantedPriority = 60;
// What RealtimeKit's clients ask for when real time is refused (PulseAudio's own level).
constexpr int WantedNice = -11;
// A system bus with no RealtimeKit may try to start one: the wait for it is bounded.
constexpr int BusTimeoutMs = 2000;

const char* const Service = "org.freedesktop.RealtimeKit1";
const char* const Path = "/org/freedesktop/RealtimeKit1";

QString policyName(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
        return QStringLiteral("SCHED_FIFO");
    case SCHED_RR:
        return QStringLiteral("SCHED_RR");
    default:
        return QStringLiteral("SCHED_OTHER");
    }
}

// What the thread has now.
ThreadPriority::Outcome read(pid_t tid)
{
    ThreadPriority::Outcome o;
    o.policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    if (::sched_getparam(tid, &param) == 0)
        o.priority = param.sched_priority;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(tid));
    o.nice = errno ? 0 : nice;
    o.realtime = o.policy == SCHED_FIFO || o.policy == SCHED_RR;
    return o;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

class RealtimeKit
{
public:
    RealtimeKit() : m_bus(QDBusConnection::systemBus()) {}
    bool connected() const { return m_bus.isConnected(); }

    // A property's value, or an empty QVariant with `why` said.
    QVariant property(const char* name, QString* why)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            Service, Path, QStringLiteral("org.freedesktop.DBus.Properties"), "Get");
        call << QString::fromLatin1(Service) << QString::fromLatin1(name);
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, BusTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            *why = reply.errorName().isEmpty() ? QStringLiteral("no answer") : reply.errorName();
            return {};
        }
        return reply.arguments().constFirst().value<QDBusVariant>().variant();
    }

    bool call(const char* method, const QVariantList& arguments, QString* why)
    {
        QDBusMessage call =
            QDBusMessage::createMethodCall(Service, Path, QString::fromLatin1(Service), method);
        call.setArguments(arguments);
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, BusTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        *why = reply.errorName().isEmpty() ? QStringLiteral("no answer") : reply.errorName();
        if (!reply.errorMessage().isEmpty() && reply.errorMessage() != reply.errorName())
            *why += QStringLiteral(" (%1)").arg(reply.errorMessage());
        return false;
    }

private:
    QDBusConnection m_bus;
};

// RealtimeKit gives SCHED_RR only to a process whose hard RLIMIT_RTTIME is at most its
// RTTimeUSecMax (in microseconds, as the limit is), so that a thread that never sleeps is
// stopped by the kernel.
bool realtimeKitRealtime(RealtimeKit& kit, pid_t tid, QString* why)
{
    bool ok = false;
    const int maxPriority = kit.property("MaxRealtimePriority", why).toInt(&ok);
    if (!ok)
        return false;
    const qlonglong maxUsec = kit.property("RTTimeUSecMax", why).toLongLong(&ok);
    if (!ok)
        return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        *why = QStringLiteral("RLIMIT_RTTIME: %1").arg(errnoText(errno));
        return false;
    }
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > rlim_t(maxUsec)) {
        limit.rlim_cur = limit.rlim_max = rlim_t(std::max<qlonglong>(maxUsec, 1));
        if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
            *why = QStringLiteral("RLIMIT_RTTIME: %1").arg(errnoText(errno));
            return false;
        }
    }
    const int priority = std::max(1, std::min(WantedPriority, maxPriority));
    return kit.call("MakeThreadRealtime", {QVariant::fromValue(qulonglong(tid)), uint(priority)},
                    why);
}

QString realtimeLine(const char* what, const ThreadPriority::Outcome& now, const char* how)
{
    return QStringLiteral("%1 runs in real time%2 (%3, priority %4)")
        .arg(QLatin1String(what), QLatin1String(how), policyName(now.policy))
        .arg(now.priority);
}

} // namespace

namespace ThreadPriority {

// Not SCHED_IDLE: a thread of that class gets next to no time while other work keeps every
// core busy, and whatever waits for it waits as long: the program's exit, which ends only once
// each of its threads has run again, and any thread waiting for a lock it holds. The lowest
// priority of the normal class still gets its small share.
void makeIdle()
{
    sched_param param{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &param);
    (void)::setpriority(PRIO_PROCESS, id_t(currentThreadId()), 19);
    constexpr int IoprioWhoProcess = 1; // with id 0: the calling thread
    constexpr int IoprioClassIdle = 3;
    constexpr int IoprioClassShift = 13;
    (void)::syscall(SYS_ioprio_set, IoprioWhoProcess, 0, IoprioClassIdle << IoprioClassShift);
}

pid_t currentThreadId()
{
    return pid_t(::syscall(SYS_gettid));
}

Outcome raise(pid_t tid, const char* what)
{
    Outcome now = read(tid);
    if (now.realtime) {
        now.line = realtimeLine(what, now, "");
        return now;
    }
    QStringList why;

    // Directly, as far as RLIMIT_RTPRIO (or root's privilege) allows.
    rlimit rtprio{};
    const bool privileged = ::geteuid() == 0;
    if (::getrlimit(RLIMIT_RTPRIO, &rtprio) != 0)
        rtprio.rlim_cur = 0;
    const int allowed =
        privileged ? WantedPriority : int(std::min<rlim_t>(rtprio.rlim_cur, WantedPriority));
    if (allowed > 0) {
        sched_param param{};
        param.sched_priority = allowed;
        if (::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
            now = read(tid);
            now.line = realtimeLine(what, now, "");
            return now;
        }
        why << QStringLiteral("SCHED_FIFO %1 refused: %2").arg(allowed).arg(errnoText(errno));
    } else {
        why << QStringLiteral("RLIMIT_RTPRIO is 0");
    }

    // The desktop's way: RealtimeKit.
    RealtimeKit kit;
    QString kitWhy;
    if (!kit.connected()) {
        why << QStringLiteral("no system bus for RealtimeKit");
    } else if (realtimeKitRealtime(kit, tid, &kitWhy)) {
        now = read(tid);
        now.line = realtimeLine(what, now, " through RealtimeKit");
        return now;
    } else {
        why << QStringLiteral("RealtimeKit: %1").arg(kitWhy);
    }

    // Not real time: at least ahead of the other threads, by its nice level.
    if (::setpriority(PRIO_PROCESS, id_t(tid), WantedNice) != 0 && kit.connected()) {
        QString niceWhy;
        bool ok = false;
        const int minNice = kit.property("MinNiceLevel", &niceWhy).toInt(&ok);
        if (ok)
            kit.call("MakeThreadHighPriority",
                     {QVariant::fromValue(qulonglong(tid)), std::max(minNice, WantedNice)},
                     &niceWhy);
    }
    now = read(tid);
    now.line = QStringLiteral("%1 runs without real-time priority, at nice %2 (%3)")
                   .arg(QLatin1String(what))
                   .arg(now.nice)
                   .arg(why.join(QStringLiteral("; ")));
    return now;
}

void report(const Outcome& outcome)
{
    static QMutex mutex;
    static QStringList said;
    QMutexLocker lock(&mutex);
    if (said.contains(outcome.line))
        return;
    said << outcome.line;
    qCInfo(lcSound, "%s", qPrintable(outcome.line));
}

} // namespace ThreadPriority

CallbackTimes& CallbackTimes::instance()
{
    static CallbackTimes times;
    return times;
}
