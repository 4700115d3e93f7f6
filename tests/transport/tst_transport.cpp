#include "transport.h"

#include <QTest>

#include <array>
#include <deque>

namespace {

// Records what the buttons ask of the window, in order.
class RecordingHost : public TransportHost
{
public:
    QStringList log;
    bool enabled[6] = {true, false, true, false, false, false};
    std::deque<qint32> positions; // successive Position() readings; the last one repeats
    qint32 length = 1000;
    Transport* transport = nullptr;

    void Initialise() override { log << "Initialise"; }
    void MCISilence() override { log << "MCISilence"; }
    void RandomMidi() override
    {
        log << QString("RandomMidi AutoNext=%1").arg(transport->AutoNext);
    }
    bool cmdEnabled(qint16 index) const override { return enabled[index]; }
    void setCmdEnabled(qint16 index, bool on) override
    {
        enabled[index] = on;
        log << QString("%1 %2").arg(on ? "enable" : "disable").arg(index);
    }
    qint32 Position() override
    {
        log << "Position";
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
    void setCommand(const QString& command) override { log << "Command " + command; }
    void endProgram() override { log << "end"; }
};

void setRunning(RecordingHost& host, Transport& transport)
{
    host.enabled[0] = false;
    for (int i : {1, 3, 4, 5}) {
        host.enabled[i] = true;
    }
    transport.AutoNext = -1;
}

} // namespace

class TstTransport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void actions_data();
    void actions();
    void stopClearsAutoNextBeforeClosing();
    void enabledStatesFollowTheStateTable();
};

void TstTransport::actions_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("index");
    QTest::addColumn<QList<qint32>>("positions");
    QTest::addColumn<qint32>("length");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("autoNext");

    const QStringList next{"MCISilence", "RandomMidi AutoNext=-1"};
    const QStringList stop{"MCISilence", "disable 1", "disable 3",
                           "disable 4",  "disable 5", "enable 0"};

    QTest::newRow("start") << false << 0 << QList<qint32>{} << 1000
                           << (QStringList{"disable 0", "Initialise", "enable 1", "enable 3",
                                           "enable 4", "enable 5"} +
                               next)
                           << -1;
    QTest::newRow("stop") << true << 1 << QList<qint32>{} << 1000 << stop << 0;
    QTest::newRow("quit while running stops first")
        << true << 2 << QList<qint32>{} << 1000 << (stop + QStringList{"end"}) << 0;
    QTest::newRow("quit while idle ends at once")
        << false << 2 << QList<qint32>{} << 1000 << QStringList{"end"} << 0;
    QTest::newRow("next") << true << 3 << QList<qint32>{} << 1000 << next << -1;
    QTest::newRow("forward 899 of 1000 jumps to 999")
        << true << 4 << QList<qint32>{899} << 1000
        << QStringList{"Position", "Length", "Position", "From 999", "Command Play"} << -1;
    QTest::newRow("forward from the second reading")
        << true << 4 << QList<qint32>{500, 520} << 1000
        << QStringList{"Position", "Length", "Position", "From 620", "Command Play"} << -1;
    QTest::newRow("forward 900 of 1000 performs next")
        << true << 4 << QList<qint32>{900} << 1000 << (QStringList{"Position", "Length"} + next)
        << -1;
    QTest::newRow("forward with nothing open performs next")
        << true << 4 << QList<qint32>{0} << 0 << (QStringList{"Position", "Length"} + next) << -1;
    QTest::newRow("restart") << true << 5 << QList<qint32>{} << 1000
                             << QStringList{"From 0", "Command Play"} << -1;
    QTest::newRow("index below the array")
        << true << -1 << QList<qint32>{} << 1000 << QStringList{} << -1;
    QTest::newRow("index above the array")
        << true << 6 << QList<qint32>{} << 1000 << QStringList{} << -1;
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
    host.transport = &transport;
    if (running) {
        setRunning(host, transport);
    }
    host.positions.assign(positions.begin(), positions.end());
    host.length = length;

    transport.Click(static_cast<qint16>(index));
    QCOMPARE(host.log, expected);
    QCOMPARE(transport.AutoNext, qint16(autoNext));
}

void TstTransport::stopClearsAutoNextBeforeClosing()
{
    // A report arriving while the track closes must already see AutoNext cleared.
    class Host : public RecordingHost
    {
    public:
        void MCISilence() override
        {
            log << QString("MCISilence AutoNext=%1").arg(transport->AutoNext);
        }
    } host;
    Transport transport(host);
    host.transport = &transport;
    setRunning(host, transport);
    transport.Click(Transport::Stop);
    QCOMPARE(host.log.first(), QString("MCISilence AutoNext=0"));
}

void TstTransport::enabledStatesFollowTheStateTable()
{
    RecordingHost host;
    Transport transport(host);
    host.transport = &transport;
    using States = std::array<bool, 6>;
    auto states = [&] {
        States s;
        std::copy(std::begin(host.enabled), std::end(host.enabled), s.begin());
        return s;
    };
    const States idle{true, false, true, false, false, false};
    const States running{false, true, true, true, true, true};

    QCOMPARE(states(), idle);
    transport.Click(Transport::Start);
    QCOMPARE(states(), running);
    for (qint16 i : {Transport::Next, Transport::Forward, Transport::Restart}) {
        transport.Click(i);
        QCOMPARE(states(), running);
        QCOMPARE(transport.AutoNext, qint16(-1));
    }
    transport.Click(Transport::Stop);
    QCOMPARE(states(), idle);
    QCOMPARE(transport.AutoNext, qint16(0));
}

QTEST_GUILESS_MAIN(TstTransport)
#include "tst_transport.moc"
