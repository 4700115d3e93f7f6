#include "dirlistbox.h"
#include "frmmain.h"
#include "karaokewriter.h"
#include "lyrics.h"
#include "lyricsview.h"
#include "lyricswindow.h"
#include "mmc.h"
#include "pulseserver.h"
#include "temptree.h"
#include "trackwords.h"

#include <QCoreApplication>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point origin, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

// Records the null sink's monitor on a thread of its own, and notes after each read when it
// came and how long ago, by the server's own account, its last frame was played into the sink
// (the monitor's latency: what the server and this client still hold).
class MonitorRecorder
{
public:
    static constexpr int Rate = PrivatePulseServer::Rate;
    static constexpr int ChunkFrames = 64;

    bool start(const QString& server, QString* why)
    {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, Rate, 1};
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = ChunkFrames * sizeof(float);
        int error = 0;
        const QByteArray address = server.toLocal8Bit();
        const QByteArray source = QByteArray(PrivatePulseServer::Sink) + ".monitor";
        m_pa = pa_simple_new(address.constData(), "quavorin test", PA_STREAM_RECORD,
                             source.constData(), "monitor", &format, nullptr, &attr, &error);
        if (!m_pa) {
            *why = QString::fromUtf8(pa_strerror(error));
            return false;
        }
        m_samples.resize(size_t(Rate) * 30);
        m_reads.reserve(m_samples.size() / ChunkFrames);
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~MonitorRecorder()
    {
        stop();
        if (m_pa)
            pa_simple_free(m_pa);
    }
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Only once stopped.
    const std::vector<float>& samples() const { return m_samples; }
    size_t frames() const { return m_frames; }
    // When the frame at `index` was played into the sink, in ms after `origin`: the median
    // over all reads of (read time − latency − frames since `index`).
    double playedAt(size_t index, Clock::time_point origin) const
    {
        std::vector<double> zero;
        for (const Read& r : m_reads)
            zero.push_back(msSince(origin, r.at) - r.latencyUs / 1000.0 -
                           double(r.end) * 1000.0 / Rate);
        std::nth_element(zero.begin(), zero.begin() + zero.size() / 2, zero.end());
        return zero[zero.size() / 2] + double(index) * 1000.0 / Rate;
    }
    double medianLatencyMs() const
    {
        std::vector<double> l;
        for (const Read& r : m_reads)
            l.push_back(r.latencyUs / 1000.0);
        std::nth_element(l.begin(), l.begin() + l.size() / 2, l.end());
        return l.empty() ? 0 : l[l.size() / 2];
    }

private:
    struct Read
    {
        size_t end;
        Clock::time_point at;
        double latencyUs;
    };
    void run()
    {
        while (m_running && m_frames + ChunkFrames <= m_samples.size()) {
            int error = 0;
            if (pa_simple_read(m_pa, m_samples.data() + m_frames, ChunkFrames * sizeof(float),
                               &error) < 0)
                break;
            const auto at = Clock::now();
            m_frames += ChunkFrames;
            const pa_usec_t latency = pa_simple_get_latency(m_pa, &error);
            m_reads.push_back({m_frames, at, double(latency)});
        }
    }

    pa_simple* m_pa = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    std::vector<float> m_samples;
    size_t m_frames = 0;
    std::vector<Read> m_reads;
};

// Frame indexes where a strike begins: the first frame above the threshold after 50 ms of
// quiet.
std::vector<size_t> onsets(const std::vector<float>& samples, size_t frames)
{
    constexpr float Threshold = 0.01f;
    const size_t quiet = MonitorRecorder::Rate / 20;
    std::vector<size_t> found;
    size_t lastLoud = 0;
    bool anyLoud = false;
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(samples[i]) < Threshold)
            continue;
        if (!anyLoud || i - lastLoud > quiet)
            found.push_back(i);
        anyLoud = true;
        lastLoud = i;
    }
    return found;
}

} // namespace

// The words are highlighted when they are heard: the real window plays a karaoke file through
// a real audio server (a private PulseAudio with a null sink), each syllable beginning with a
// strike, and the moment the lyrics window moves its highlight on to a syllable is compared
// with the moment that syllable's strike was played into the sink.
class TstHeardWords : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PrivatePulseServer> m_pulse;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_pulse = std::make_unique<PrivatePulseServer>();
        QString why;
        if (!m_pulse->start(m_dir.path(), &why))
            QSKIP(qPrintable(why));
    }

    void cleanupTestCase() { m_pulse.reset(); }

    // At the singer's tempos too: the song's time runs faster or slower, the output's latency
    // holding more or less of it.
    void highlightFollowsTheSound_data()
    {
        QTest::addColumn<int>("tempo");
        for (int tempo : {100, 50, 80, 125, 200})
            QTest::addRow("%d %%", tempo) << tempo;
    }
    void highlightFollowsTheSound()
    {
        QFETCH(int, tempo);
        // Windows-1252 words, a syllable every 250 ms.
        constexpr int Syllables = 24;
        constexpr uint32_t Step = KaraokeWriter::TicksPerSecond / 4;
        KaraokeWriter k(KaraokeWriter::SoftKaraoke, Step * (Syllables + 2));
        k.header("@KMIDI KARAOKE FILE");
        for (int i = 0; i < Syllables; ++i)
            k.text(Step * uint32_t(i + 1), i % 4 ? "j\xe0 " : "/D\xe9");
        k.strikeEachText();
        TempTree tree;
        QVERIFY(tree.file("songs/A/strikes.kar", k.bytes()));

        m_pulse->serveThisProcess();
        // At the file's own level, which the strikes' detection below is set for: the gain that
        // even loudness gives would fill the quiet between them.
        FrmMainOptions options;
        options.device.evenLoudness = false;
        FrmMain frm{options};
        QVERIFY(frm.MMC->waitUntilReady(60000));
        QVERIFY(frm.MMC->hasSoundFont());
        frm.Load();
        frm.show();
        TrackWords words(*frm.MMC);
        QSettings settings(m_dir.filePath("settings.ini"), QSettings::IniFormat);
        LyricsWindow window(frm, words, &settings);
        window.toggle();
        QVERIFY(window.isVisible());
        const LyricsView* view = window.view();

        MonitorRecorder recorder;
        QString why;
        QVERIFY2(recorder.start(m_pulse->address(), &why), qPrintable(why));
        QTest::qWait(300);

        frm.MMC->setTempo(tempo);
        frm.dirList->setPath(tree.path("songs"));
        const auto origin = Clock::now();
        QTest::mouseClick(frm.Cmd[0], Qt::LeftButton);
        QVERIFY(frm.Cmd[1]->isEnabled());
        // What the server holds of the device's stream, asked once while it plays.
        QProcess pactl;
        pactl.setProcessEnvironment(m_pulse->clientEnvironment());
        bool asked = false;
        std::vector<double> highlighted;
        int sung = -1;
        const auto until = origin + std::chrono::seconds(15) * 100 / tempo;
        while (int(highlighted.size()) < Syllables && Clock::now() < until) {
            if (view->lyrics() && view->sung() != sung) {
                sung = view->sung();
                if (sung >= 0)
                    highlighted.push_back(msSince(origin, Clock::now()));
            }
            if (!asked && Clock::now() > origin + std::chrono::seconds(2)) {
                asked = true;
                pactl.start("pactl", {"list", "sink-inputs"});
            }
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        QTest::qWait(300);
        recorder.stop();
        QCOMPARE(frm.MMC->tempo(), tempo);
        QCOMPARE(frm.MMC->outputName(), QStringLiteral("PulseAudio")); // opened by Start
        QTest::mouseClick(frm.Cmd[1], Qt::LeftButton);
        QVERIFY(view->lyrics());
        QCOMPARE(view->lyrics()->syllableText(0), QStringLiteral("Dé"));
        QCOMPARE(view->lyrics()->syllableText(1), QStringLiteral("jà "));
        pactl.waitForFinished(5000);
        for (const QByteArray& line : pactl.readAllStandardOutput().split('\n'))
            if (line.contains("Latency"))
                qInfo("server: %s", line.trimmed().constData());

        const std::vector<size_t> strikes = onsets(recorder.samples(), recorder.frames());
        QCOMPARE(int(highlighted.size()), Syllables);
        QVERIFY2(int(strikes.size()) >= Syllables,
                 qPrintable(QStringLiteral("%1 strikes heard").arg(strikes.size())));
        // Each highlight against the strike nearest to it. The median is what is checked: a
        // machine under load can starve the audio thread for a moment, and the server then
        // plays those syllables late, whatever the estimate.
        std::vector<double> errors;
        for (double at : highlighted) {
            double error = 1e9;
            for (size_t s : strikes) {
                const double e = at - recorder.playedAt(s, origin);
                if (std::fabs(e) < std::fabs(error))
                    error = e;
            }
            errors.push_back(error);
        }
        double sum = 0, worst = 0;
        int within = 0;
        for (double e : errors) {
            sum += e;
            worst = std::max(worst, std::fabs(e));
            within += std::fabs(e) <= 30;
        }
        std::sort(errors.begin(), errors.end());
        const double median = (errors[Syllables / 2 - 1] + errors[Syllables / 2]) / 2;
        qInfo("at %d %%, highlight after the sound: median %.1f ms, mean %.1f ms, worst %.1f ms, "
              "%d of %d "
              "within 30 ms; output latency taken %d ms; monitor latency %.1f ms",
              tempo, median, sum / Syllables, worst, within, Syllables, frm.MMC->outputLatencyMs(),
              recorder.medianLatencyMs());
        QVERIFY2(std::fabs(median) <= 30, qPrintable(QString::number(median)));
    }
};

QTEST_MAIN(TstHeardWords)
#include "tst_heardwords.moc"
