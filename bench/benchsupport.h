#pragma once

// What the benchmarks share: one table each (the figure, the baseline measured in the same
// run, their ratio, the goal, met or missed), clocks, and the songs that they play.

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

double wallSeconds();      // monotonic
double threadCpuSeconds(); // this thread's CPU time

// The shortest wall time of `runs` runs of f, in seconds.
template <class F> double bestSeconds(int runs, F&& f)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t0 = wallSeconds();
        f();
        best = std::min(best, wallSeconds() - t0);
    }
    return best;
}

double median(std::vector<double> values);

// Runs the event loop for `ms`.
void idle(int ms);

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// One benchmark's results, printed as a Markdown table.
class Table
{
public:
    enum class Goal
    {
        AtMost, // the ratio, or the figure, is to stay at or below the limit
        Info,   // no goal: shown for reference
    };
    struct Row
    {
        std::string what;
        std::string figure;
        std::string baseline;
        std::string ratio;
        std::string goal;
        std::string result; // "met", "MISSED" or "-"
    };

    explicit Table(std::string title) : m_title(std::move(title)) {}

    // A row whose goal is figure / baseline <= maxRatio.
    void ratio(const std::string& what, double figure, double baseline, const char* unit,
               double maxRatio, const char* precision = "%.2f");
    // A row whose goal is figure - baseline <= maxDifference (both in `unit`).
    void difference(const std::string& what, double figure, double baseline, const char* unit,
                    double maxDifference, const char* precision = "%.1f");
    // A row whose goal is figure <= limit; the baseline is shown, with its ratio.
    void limit(const std::string& what, double figure, double baseline, const char* unit,
               double limit, const char* precision = "%.2f");
    // A row for reference only.
    void info(const std::string& what, const std::string& figure, const std::string& baseline,
              const std::string& ratio = "-");
    void add(Row row) { m_rows.push_back(std::move(row)); }
    void note(std::string line) { m_notes.push_back(std::move(line)); }

    // Prints the table and its notes; returns how many goals were missed.
    int print() const;

private:
    std::string m_title;
    std::vector<Row> m_rows;
    std::vector<std::string> m_notes;
};

// 16 channels at once, 120 beats a minute, division 480: on every eighth note each channel
// strikes a three-note chord held for the eighth, with a controller and a pitch bend on every
// sixteenth; channel 10 plays drums on every sixteenth. About 1.8 kB a second of music.
QByteArray denseSong(int seconds);
// The dense song as long as it needs to be to fill at least `bytes` bytes.
QByteArray denseSongOfSize(qsizetype bytes);

// A short track (400 ms at 120 beats a minute) whose three programs, keys and velocities differ
// from `n` to `n`, with a drum kit of a GS SoundFont on channel 10: a run of them reaches many
// presets and zones.
QByteArray variedTrack(int n);

// Writes `bytes` to the native path; false when the system refused.
bool writeFile(const QByteArray& path, const QByteArray& bytes);

// The first frame of interleaved stereo `samples` whose level is above `threshold`, or -1.
int64_t firstSound(const float* samples, size_t count, float threshold = 1e-4f);

// Peak resident memory (VmHWM) of a process from /proc/<pid>/status, in kB; -1 if unreadable.
long peakResidentKb(long pid);

// This process's memory now: resident (VmRSS) and its anonymous and file-backed parts, and
// malloc's heap in use (the large mapped blocks included) and free in its arenas.
struct Memory
{
    double residentMib = 0;
    double anonMib = 0;
    double fileMib = 0;
    double heapUsedMib = 0;
    double heapFreeMib = 0;
};
Memory memoryNow();

// The machine: "<CPU model>, <n> CPUs".
std::string machine();

} // namespace bench
