/*
 * Drives a Transport by button clicks and by its pause, resume and seek calls, and compares
 * everything it does with an expected list. RecordingHost stands in for both the window and the
 * device: calls from the transport and signals out of it land in one log, so the tests check order
 * as well as content. The table-driven tests make a fresh host and transport per row, connect them
 * with watch, optionally click Start and clear the log, then act and compare.
 */
#include "transport.h"

#include <QMetaEnum>
#include <QTest>

#include <deque>

namespace {

// Records what the buttons ask of the window, and what the transport signals, in one order.
class RecordingHost : public TransportHost
{
public:
    QStringList log;
    std::deque<qint32> positions; // successive Position() readings; the last one repeats
    qint32 length = 1000;
    bool canHold = true;       // whether the device can pause its track
    bool devicePaused = false; // what the device holds
    // Kept out of the log, so a log comparison alone does not notice a missing or extra jump
    // signal; seek() compares this list separately.
    QList<qint32> seeks;       // the jumps signalled
    Transport* transport = nullptr;

    // Call this before the first click: it sets the pointer that RandomMidi reads through, and
    // signals sent earlier would be missing from the log. The transport is the context object of
    // each connection, so the connections end with it.
    void watch(Transport& t)
    {
        transport = &t;
        QObject::connect(&t, &Transport::stateChanged, &t, [this](Transport::State s) {
            log << QString("state %1")
                       .arg(QMetaEnum::fromType<Transport::State>().valueToKey(int(s)));
        });
        QObject::connect(&t, &Transport::runningChanged, &t, [this](bool on) {
            log << QString("running %1").arg(on ? "true" : "false");
        });
        QObject::connect(&t, &Transport::pausedChanged, &t, [this](bool on) {
            log << QString("paused %1").arg(on ? "true" : "false");
        });
        QObject::connect(&t, &Transport::autoNextChanged, &t,
                         [this](qint16 value) { log << QString("AutoNext %1").arg(value); });
        QObject::connect(&t, &Transport::actionDone, &t,
                         [this](qint16 index) { log << QString("done %1").arg(index); });
        QObject::connect(&t, &Transport::seeked, &t,
                         [this](qint32 position) { seeks << position; });
    }

    void Initialise() override { log << "Initialise"; }
    void MCISilence() override
    {
        // Closing the track also ends a hold, which is how Next and Stop end a pause without any
        // "Play" command.
        log << "MCISilence";
        devicePaused = false;
    }
    void RandomMidi() override
    {
        // AutoNext is read at the moment of the call, so the log shows whether it was set before a
        // track was chosen.
        log << QString("RandomMidi AutoNext=%1").arg(transport->AutoNext());
    }
    qint32 Position() override
    {
        log << "Position";
        // With {500, 520} the readings are 500, 520, 520 and so on; with no positions each reading
        // is 0.
        const qint32 p = positions.empty() ? 0 : positions.front();
        if (positions.size() > 1) {
            positions.pop_front();
        }
        return p;
    }
    qint32 Length() override
    {
        log << "Length";
        return length;
    }
    void setFrom(qint32 position) override { log << QString("From %1").arg(position); }
    void setCommand(const QString& command) override
    {
        log << "Command " + command;
        // A device that cannot hold accepts the command but stays unpaused, and trackPaused then
        // tells the transport so.
        if (command == "Pause") {
            devicePaused = canHold;
        } else if (command == "Play" || command == "Resume") {
            devicePaused = false;
        }
    }
    // Unlike Position and Length this query leaves no log line, so the expected lists do not
    // depend on how often the transport asks.
    bool trackPaused() override { return devicePaused; }
    void endProgram() override { log << "end"; }
};

// Running, as after a click on "Start", with the log cleared.
void setRunning(RecordingHost& host, Transport& transport)
{
    transport.Click(Transport::Start);
    host.log.clear();
}

} // namespace

// Qt Test runs a slot once for each row of the function with the same name and "_data" at its end;
// the two slots without such a function run once.
class TstTransport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void actions_data();
    void actions();
    void stopClearsAutoNextBeforeClosing();
    void stateFollowsTheStateTable();
    void pause_data();
    void pause();
    void seek_data();
    void seek();
};

void TstTransport::actions_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("index");
    QTest::addColumn<QList<qint32>>("positions");
    QTest::addColumn<qint32>("length");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("autoNext");

    // Next as a nested action sets AutoNext only when it was clear.
    const QStringList next{"MCISilence", "RandomMidi AutoNext=-1"};
    // The order matters here: AutoNext is cleared before the track closes, and the state changes
    // only after that.
    const QStringList stop{"AutoNext 0", "MCISilence", "state Idle", "running false"};

    // Start sets AutoNext itself, so the Next nested in it adds no second "AutoNext -1". The
    // nested action reports no "done 3" either: one click gives one "done", at the very end.
    QTest::newRow("start") << false << 0 << QList<qint32>{} << 1000
                           << (QStringList{"state Starting", "Initialise", "state Running",
                                           "running true", "AutoNext -1"} +
                               next + QStringList{"done 0"})
                           << -1;
    QTest::newRow("stop") << true << 1 << QList<qint32>{} << 1000 << (stop + QStringList{"done 1"})
                          << 0;
    QTest::newRow("quit while running stops first")
        << true << 2 << QList<qint32>{} << 1000 << (stop + QStringList{"end", "done 2"}) << 0;
    QTest::newRow("quit while idle ends at once")
        << false << 2 << QList<qint32>{} << 1000 << QStringList{"end", "done 2"} << 0;
    QTest::newRow("next") << true << 3 << QList<qint32>{} << 1000 << (next + QStringList{"done 3"})
                          << -1;
    // AutoNext becomes -1 although the transport stays idle; actions() checks that running() is
    // still false.
    QTest::newRow("next while idle sets AutoNext")
        << false << 3 << QList<qint32>{} << 1000
        << (QStringList{"AutoNext -1"} + next + QStringList{"done 3"}) << -1;
    // Forward adds 100. 899 + 100 = 999 is still short of the length 1000, so this is the last
    // position that jumps; the row with 900 reaches 1000 and goes to Next instead.
    QTest::newRow("forward 899 of 1000 jumps to 999")
        << true << 4 << QList<qint32>{899} << 1000
        << QStringList{"Position", "Length", "Position", "From 999", "Command Play", "done 4"}
        << -1;
    // The position is read twice: 500 decides whether there is room to jump, and the target comes
    // from the later reading, 520 + 100 = 620.
    QTest::newRow("forward from the second reading")
        << true << 4 << QList<qint32>{500, 520} << 1000
        << QStringList{"Position", "Length", "Position", "From 620", "Command Play", "done 4"}
        << -1;
    QTest::newRow("forward 900 of 1000 performs next")
        << true << 4 << QList<qint32>{900} << 1000
        << (QStringList{"Position", "Length"} + next + QStringList{"done 4"}) << -1;
    // With a length of 0 there is no room for a jump, so Forward goes to Next after one reading.
    QTest::newRow("forward with nothing open performs next")
        << true << 4 << QList<qint32>{0} << 0
        << (QStringList{"Position", "Length"} + next + QStringList{"done 4"}) << -1;
    QTest::newRow("restart") << true << 5 << QList<qint32>{} << 1000
                             << QStringList{"From 0", "Command Play", "done 5"} << -1;
    // An index without a button does nothing but still reports "done"; running and AutoNext keep
    // their values.
    QTest::newRow("index below the array")
        << true << -1 << QList<qint32>{} << 1000 << QStringList{"done -1"} << -1;
    QTest::newRow("index above the array")
        << true << 6 << QList<qint32>{} << 1000 << QStringList{"done 6"} << -1;
}

void TstTransport::actions()
{
    QFETCH(bool, running);
    QFETCH(int, index);
    QFETCH(QList<qint32>, positions);
    QFETCH(qint32, length);
    QFETCH(QStringList, expected);
    QFETCH(int, autoNext);

    RecordingHost host;
    Transport transport(host);
    host.watch(transport);
    if (running) {
        setRunning(host, transport);
    }
    // Filled after setRunning, so that no reading can be used up before the click under test.
    host.positions.assign(positions.begin(), positions.end());
    host.length = length;

    transport.Click(static_cast<qint16>(index));
    QCOMPARE(host.log, expected);
    QCOMPARE(transport.AutoNext(), qint16(autoNext));
    // A running transport ends only with Stop (1) or Quit (2); an idle one starts only with Start
    // (0).
    QCOMPARE(transport.running(), running ? index != 1 && index != 2 : index == 0);
}

void TstTransport::stopClearsAutoNextBeforeClosing()
{
    // A report arriving while the track closes must already see AutoNext cleared.
    class Host : public RecordingHost
    {
    public:
        void MCISilence() override
        {
            // This replaces the base version, so the log line carries the value of AutoNext as it
            // is during the close.
            log << QString("MCISilence AutoNext=%1").arg(transport->AutoNext());
        }
    } host;
    Transport transport(host);
    // Set by hand instead of with watch: no signals are logged, so the first line after Stop is
    // the one from MCISilence and not "AutoNext 0". Start needs the pointer too, since it already
    // closes and picks a track.
    host.transport = &transport;
    setRunning(host, transport);
    transport.Click(Transport::Stop);
    QCOMPARE(host.log.first(), QString("MCISilence AutoNext=0"));
}

void TstTransport::stateFollowsTheStateTable()
{
    RecordingHost host;
    Transport transport(host);
    host.transport = &transport;
    QCOMPARE(transport.state(), Transport::State::Idle);
    QCOMPARE(transport.AutoNext(), qint16(0));
    transport.Click(Transport::Start);
    QCOMPARE(transport.state(), Transport::State::Running);
    // With no positions given the device reads 0 of 1000, so Forward takes its jump here and not
    // the way to Next.
    for (qint16 i : {Transport::Next, Transport::Forward, Transport::Restart}) {
        transport.Click(i);
        QCOMPARE(transport.state(), Transport::State::Running);
        QCOMPARE(transport.AutoNext(), qint16(-1));
    }
    transport.Click(Transport::Stop);
    QCOMPARE(transport.state(), Transport::State::Idle);
    QCOMPARE(transport.AutoNext(), qint16(0));
}

void TstTransport::pause_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("canHold");
    // "pause", "resume", "toggle", "seek N" (to N, Next beyond the end), "set N" (to N, nothing
    // beyond the end), or a button.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("paused");

    // The command goes out first; the signal follows only when the device really holds the track.
    const QStringList paused{"Command Pause", "paused true"};
    QTest::newRow("pause") << true << true << QStringList{"pause"} << paused << true;
    QTest::newRow("pause twice asks once")
        << true << true << QStringList{"pause", "pause"} << paused << true;
    QTest::newRow("pause while idle does nothing")
        << false << true << QStringList{"pause", "toggle"} << QStringList{} << false;
    // The device is asked but does not hold, so there is no "paused true" and paused() stays
    // false.
    QTest::newRow("a track the device cannot hold")
        << true << false << QStringList{"pause"} << QStringList{"Command Pause"} << false;
    QTest::newRow("resume") << true << true << QStringList{"pause", "resume"}
                            << (paused + QStringList{"Command Resume", "paused false"}) << false;
    QTest::newRow("resume unpaused does nothing")
        << true << true << QStringList{"resume"} << QStringList{} << false;
    QTest::newRow("toggle pauses and resumes")
        << true << true << QStringList{"toggle", "toggle"}
        << (paused + QStringList{"Command Resume", "paused false"}) << false;
    // A bare number is a button index: 5 is Restart, 3 is Next, 1 is Stop. The end of the pause is
    // signalled before the action's own "done".
    QTest::newRow("restart ends the pause")
        << true << true << QStringList{"pause", "5"}
        << (paused + QStringList{"From 0", "Command Play", "paused false", "done 5"}) << false;
    // No "Play" or "Resume" is sent in this case; the pause ends because closing the track
    // released the device.
    QTest::newRow("next ends the pause")
        << true << true << QStringList{"pause", "3"}
        << (paused + QStringList{"MCISilence", "RandomMidi AutoNext=-1", "paused false", "done 3"})
        << false;
    QTest::newRow("stop ends the pause")
        << true << true << QStringList{"pause", "1"}
        << (paused + QStringList{"AutoNext 0", "MCISilence", "state Idle", "running false",
                                 "paused false", "done 1"})
        << false;
    QTest::newRow("a seek ends it")
        << true << true << QStringList{"pause", "seek 200"}
        << (paused + QStringList{"Length", "From 200", "Command Play", "paused false"}) << false;
    // 2000 lies beyond the length 1000, so only the length is read and the track stays held.
    QTest::newRow("a seek that does not move keeps it")
        << true << true << QStringList{"pause", "set 2000"} << (paused + QStringList{"Length"})
        << true;
}

void TstTransport::pause()
{
    QFETCH(bool, running);
    QFETCH(bool, canHold);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    QFETCH(bool, paused);

    RecordingHost host;
    Transport transport(host);
    host.watch(transport);
    if (running) {
        setRunning(host, transport);
    }
    // Changed after Start, so it bears only on the steps under test.
    host.canHold = canHold;
    for (const QString& step : steps) {
        if (step == "pause") {
            transport.pause();
        } else if (step == "resume") {
            transport.resume();
        } else if (step == "toggle") {
            transport.togglePause();
        } else if (step.startsWith("seek ")) {
            // The number starts behind "seek " (5 characters), or behind "set " (4) in the next
            // branch.
            transport.seek(step.mid(5).toLongLong(), Transport::BeyondEnd::Next);
        } else if (step.startsWith("set ")) {
            transport.seek(step.mid(4).toLongLong(), Transport::BeyondEnd::Nothing);
        } else {
            transport.Click(qint16(step.toInt()));
        }
    }
    QCOMPARE(host.log, expected);
    QCOMPARE(transport.paused(), paused);
}

// The one jump that ">>", "|<" and the media controls' seeks share: From, then Play, a pause
// ended, and the new place signalled; moving on to another track is Next and no jump.
void TstTransport::seek_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("action"); // "seek" (Next beyond the end), "set", ">>" or "|<"
    QTest::addColumn<qint64>("target");  // for ">>", the device's position
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QList<qint32>>("seeks");

    // A seek that goes beyond the end runs Next as an action of its own, hence "done 3". When ">>"
    // does so, Next is nested and only "done 4" appears.
    const QStringList next{"MCISilence", "RandomMidi AutoNext=-1", "done 3"};
    // A plain seek reads only the length, never the position, and ends without a "done" because no
    // button was clicked.
    const auto jump = [](qint32 to) {
        return QStringList{"Length", QString("From %1").arg(to), "Command Play"};
    };
    QTest::newRow("seek") << true << false << "seek" << qint64(300) << jump(300)
                          << QList<qint32>{300};
    QTest::newRow("before the start is the start")
        << true << false << "seek" << qint64(-50) << jump(0) << QList<qint32>{0};
    // The end itself is still a valid target: 1000 jumps, while 1001 in the next rows is beyond
    // it.
    QTest::newRow("to the end") << true << false << "set" << qint64(1000) << jump(1000)
                                << QList<qint32>{1000};
    QTest::newRow("beyond the end performs Next")
        << true << false << "seek" << qint64(1001) << (QStringList{"Length"} + next)
        << QList<qint32>{};
    QTest::newRow("beyond the end does nothing")
        << true << false << "set" << qint64(1001) << QStringList{"Length"} << QList<qint32>{};
    // The low 32 bits of 2^40 are all zero, so a target narrowed before the comparison would show
    // up here as a jump to 0.
    QTest::newRow("far beyond the 32-bit range")
        << true << false << "set" << (qint64(1) << 40) << QStringList{"Length"} << QList<qint32>{};
    QTest::newRow("far before it")
        << true << false << "seek" << -(qint64(1) << 40) << jump(0) << QList<qint32>{0};
    QTest::newRow("paused: the seek plays")
        << true << true << "set" << qint64(300) << (jump(300) + QStringList{"paused false"})
        << QList<qint32>{300};
    // The pause ends once the new track is chosen, before "done 3". No jump is signalled, as
    // another track is no new place in this one.
    QTest::newRow("paused, beyond the end: Next plays")
        << true << true << "seek" << qint64(5000)
        << (QStringList{"Length", "MCISilence", "RandomMidi AutoNext=-1", "paused false", "done 3"})
        << QList<qint32>{};
    // When idle, not even the length is asked for.
    QTest::newRow("idle: nothing")
        << false << false << "seek" << qint64(300) << QStringList{} << QList<qint32>{};
    QTest::newRow(">>") << true << false << ">>" << qint64(500)
                        << QStringList{"Position", "Length",       "Position",
                                       "From 600", "Command Play", "done 4"}
                        << QList<qint32>{600};
    // 950 + 100 = 1050 would pass the length 1000.
    QTest::newRow(">> near the end is Next")
        << true << false << ">>" << qint64(950)
        << (QStringList{"Position", "Length", "MCISilence", "RandomMidi AutoNext=-1", "done 4"})
        << QList<qint32>{};
    QTest::newRow("|<") << true << false << "|<" << qint64(0)
                        << QStringList{"From 0", "Command Play", "done 5"} << QList<qint32>{0};
}

void TstTransport::seek()
{
    QFETCH(bool, running);
    QFETCH(bool, paused);
    QFETCH(QString, action);
    QFETCH(qint64, target);
    QFETCH(QStringList, expected);
    QFETCH(QList<qint32>, seeks);

    RecordingHost host;
    Transport transport(host);
    host.watch(transport);
    if (running) {
        setRunning(host, transport);
    }
    if (paused) {
        transport.pause();
        // Pausing is only preparation here; its command and signal are not part of the expected
        // list.
        host.log.clear();
    }
    // For ">>" the target column is the device's position. The other actions get 500, which
    // differs from each expected target, so a jump that wrongly used the position would be
    // noticed.
    host.positions = {qint32(action == ">>" ? target : 500)};
    if (action == "seek" || action == "set") {
        transport.seek(target, action == "seek" ? Transport::BeyondEnd::Next
                                                : Transport::BeyondEnd::Nothing);
    } else {
        transport.Click(action == ">>" ? Transport::Forward : Transport::Restart);
    }
    QCOMPARE(host.log, expected);
    QCOMPARE(host.seeks, seeks);
    // Holds for every row: the paused ones end in a jump or in Next, and both play.
    QVERIFY(!transport.paused());
    QCOMPARE(transport.running(), running);
}

// Runs the tests without a GUI application, so no display is needed. The moc include below is
// required because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstTransport)
#include "tst_transport.moc"
