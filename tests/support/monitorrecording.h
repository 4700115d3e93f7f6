#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

// What a recorder process writes on its standard output, interleaved stereo floats of a sink's
// monitor, kept as it comes while the event loop runs, with the moment each piece arrived.
class MonitorRecording
{
public:
    MonitorRecording(QProcess& recorder, int rate) : m_rate(rate)
    {
        QObject::connect(
            &recorder, &QProcess::readyReadStandardOutput, &recorder, [this, &recorder] {
                m_recorded += recorder.readAllStandardOutput();
                m_arrivals.push_back({std::chrono::steady_clock::now(), m_recorded.size()});
            });
    }

    // What a recorder wrote to a file instead, all at once.
    void append(const QByteArray& bytes)
    {
        m_recorded += bytes;
        m_arrivals.push_back({std::chrono::steady_clock::now(), m_recorded.size()});
    }
    void clear()
    {
        m_recorded.clear();
        m_arrivals.clear();
    }
    const QByteArray& recorded() const { return m_recorded; }
    // The index of the sample that the sink played at `time` (on the steady clock), from the
    // first recording that arrived after it; -1 when none has yet. The sink plays without a
    // break, and the recorder's latency is the same for every sample, so the difference of two
    // such indices is the time between them.
    qsizetype sampleAt(std::chrono::steady_clock::time_point time) const
    {
        using namespace std::chrono;
        for (const Arrival& a : m_arrivals)
            if (a.at >= time)
                return a.bytes / qsizetype(sizeof(float)) -
                       qsizetype(duration_cast<microseconds>(a.at - time).count() * 2 * m_rate /
                                 1000000);
        return -1;
    }
    const float* samples() const { return reinterpret_cast<const float*>(m_recorded.constData()); }
    qsizetype sampleCount() const { return m_recorded.size() / qsizetype(sizeof(float)); }
    float peak() const
    {
        float p = 0;
        for (qsizetype i = 0; i < sampleCount(); ++i)
            p = std::max(p, std::fabs(samples()[i]));
        return p;
    }

private:
    struct Arrival
    {
        std::chrono::steady_clock::time_point at;
        qsizetype bytes; // recorded by then
    };
    int m_rate;
    QByteArray m_recorded;
    std::vector<Arrival> m_arrivals;
};
