/*
 * Gathers benchmark figures into a Markdown table judged against goals, generates the MIDI songs
 * to be played, and reads clocks, memory and the CPU model from the system. A Table's row methods
 * turn numbers into text and settle the verdict at once, so print() only lays out stored strings
 * and counts the misses. The songs come from formulas without randomness, so the same argument
 * asks for the same notes in each run and results stay comparable.
 */
#include "benchsupport.h"

#include "midiwriter.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <malloc.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

namespace bench {

double wallSeconds()
{
    using namespace std::chrono;
    // The epoch of this clock is arbitrary: only the difference between two calls means anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // With an even count the two middle values are averaged: 1, 2, 3, 10 gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void idle(int ms)
{
    // A nested loop rather than a sleep, so that the thread's other events are still handled
    // during the wait.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::string format(const char* pattern, ...)
{
    // Longer results are cut to 511 characters, since vsnprintf keeps the last byte for the
    // terminator.
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

namespace {

std::string number(const char* precision, double value, const char* unit)
{
    // The precision is itself the pattern, so it must hold exactly one conversion for a double,
    // such as "%.1f".
    std::string s = format(precision, value);
    if (unit && *unit)
        s += std::string(" ") + unit;
    return s;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

void Table::ratio(const std::string& what, double figure, double baseline, const char* unit,
                  double maxRatio, const char* precision)
{
    // Without a positive baseline the ratio is infinite, so a finite goal counts as missed.
    const double r = baseline > 0 ? figure / baseline : INFINITY;
    m_rows.push_back({what, number(precision, figure, unit), number(precision, baseline, unit),
                      format("%.2f", r), format("ratio <= %.2f", maxRatio),
                      verdict(r <= maxRatio)});
}

void Table::difference(const std::string& what, double figure, double baseline, const char* unit,
                       double maxDifference, const char* precision)
{
    // The ratio is for display only. The verdict rests on the difference, so a zero baseline can
    // still meet the goal.
    const double r = baseline > 0 ? figure / baseline : INFINITY;
    m_rows.push_back({what, number(precision, figure, unit), number(precision, baseline, unit),
                      format("%.2f", r),
                      "<= " + number(precision, maxDifference, unit) + " above the baseline",
                      verdict(figure - baseline <= maxDifference)});
}

void Table::limit(const std::string& what, double figure, double baseline, const char* unit,
                  double limit, const char* precision)
{
    m_rows.push_back({what, number(precision, figure, unit), number(precision, baseline, unit),
                      baseline > 0 ? format("%.2f", figure / baseline) : std::string("-"),
                      "<= " + number(precision, limit, unit), verdict(figure <= limit)});
}

void Table::info(const std::string& what, const std::string& figure, const std::string& baseline,
                 const std::string& ratio)
{
    m_rows.push_back({what, figure, baseline, ratio, "-", "-"});
}

int Table::print() const
{
    const Row header{"measure", "figure", "baseline (same run)", "ratio", "goal", "result"};
    std::vector<size_t> width = {header.what.size(),  header.figure.size(), header.baseline.size(),
                                 header.ratio.size(), header.goal.size(),   header.result.size()};
    // The order here must match that of the initial widths above, as both are indexed by column.
    // The pointers are good only while the row lives.
    const auto fields = [](const Row& r) {
        return std::vector<const std::string*>{&r.what,  &r.figure, &r.baseline,
                                               &r.ratio, &r.goal,   &r.result};
    };
    for (const Row& r : m_rows) {
        const auto f = fields(r);
        for (size_t i = 0; i < f.size(); ++i)
            width[i] = std::max(width[i], f[i]->size());
    }
    const auto line = [&](const Row& r) {
        const auto f = fields(r);
        std::string out = "|";
        for (size_t i = 0; i < f.size(); ++i)
            out += " " + *f[i] + std::string(width[i] - f[i]->size(), ' ') + " |";
        std::puts(out.c_str());
    };
    std::printf("\n### %s\n\n", m_title.c_str());
    line(header);
    std::string rule = "|";
    // Two more dashes than the width, for the space on each side of a cell.
    for (size_t w : width)
        rule += std::string(w + 2, '-') + "|";
    std::puts(rule.c_str());
    int missed = 0;
    for (const Row& r : m_rows) {
        line(r);
        // Compares with the exact text that verdict() gives; a row passed to add() counts too if
        // it carries that text.
        missed += r.result == "MISSED";
    }
    if (!m_notes.empty())
        std::puts("");
    for (const std::string& n : m_notes)
        std::printf("%s\n", n.c_str());
    std::fflush(stdout);
    return missed;
}

QByteArray denseSong(int seconds)
{
    MidiWriter w(1, 480);
    // 500000 microseconds a quarter note is two quarters a second, so 960 ticks at division 480.
    // The first track holds just the tempo and lasts the whole song.
    w.track().tempo(0, 500000).endOfTrack(uint32_t(seconds) * 960);
    const int eighths = seconds * 4;
    for (uint8_t ch = 0; ch < 16; ++ch) {
        w.track();
        if (ch != 9)
            w.program(0, ch, uint8_t(ch * 8 + 1)).control(0, ch, 10, uint8_t(ch * 8));
        for (int e = 0; e < eighths; ++e) {
            if (ch == 9) {
                // Each pass must add up to 240 ticks, an eighth, as on the other channels: two
                // drum strokes of 120 ticks each.
                const uint8_t kick = uint8_t(36 + e % 4);
                w.noteOn(0, 9, kick, 100).noteOff(120, 9, kick);
                w.noteOn(0, 9, 42, 90).noteOff(120, 9, 42);
                continue;
            }
            // Steps of 5 modulo 12 visit all twelve offsets before repeating: 0, 5, 10, 3 and so
            // on. The highest root is 36 + 45 + 11 = 92, so the fifth above it, 99, is still a
            // valid key.
            const uint8_t root = uint8_t(36 + ch * 3 + (e * 5) % 12);
            w.noteOn(0, ch, root, 90).noteOn(0, ch, root + 4, 80).noteOn(0, ch, root + 7, 80);
            w.control(120, ch, 11, uint8_t(80 + e % 40));
            // 8192 is the centre of the wheel; the bend climbs in eight steps to 9592, well below
            // the maximum of 16383.
            w.pitchBend(0, ch, uint16_t(8192 + (e % 8) * 200));
            w.noteOff(120, ch, root).noteOff(0, ch, root + 4).noteOff(0, ch, root + 7);
        }
        w.endOfTrack(0);
    }
    return w.bytes();
}

QByteArray denseSongOfSize(qsizetype bytes)
{
    const qsizetype perMinute = denseSong(60).size();
    // Rounded up: if a minute took 108000 bytes, 100000 bytes would need 55.6 seconds, hence 56.
    // The size is not strictly proportional to the length, so the loop below adds seconds until it
    // suffices.
    int seconds = int((bytes * 60 + perMinute - 1) / perMinute);
    QByteArray song = denseSong(seconds);
    while (song.size() < bytes)
        song = denseSong(++seconds);
    return song;
}

QByteArray variedTrack(int n)
{
    // The drum kits of a GS SoundFont (bank 128): Standard, Room, Power, Electronic, TR-808,
    // Jazz, Brush, Orchestra, SFX.
    constexpr uint8_t Kits[] = {0, 8, 16, 24, 25, 32, 40, 48, 56};
    // Division 96 at 120 beats a minute: 77 ticks are 400 ms.
    MidiWriter w(0, 96);
    w.track();
    const uint8_t programs[] = {uint8_t(n * 37 % 128), uint8_t((n * 11 + 64) % 128),
                                uint8_t((n * 5 + 100) % 128)};
    for (uint8_t ch = 0; ch < 3; ++ch) {
        // The bank select has to precede the program change, which is what puts it into effect.
        if (n % 7 == ch)
            w.control(0, ch, 0, 8); // now and then a variation bank
        w.program(0, ch, programs[ch]);
    }
    w.program(0, 9, Kits[n % std::size(Kits)]);
    for (uint8_t ch = 0; ch < 3; ++ch) {
        const uint8_t key = uint8_t(24 + (n * 13 + ch * 17) % 80);
        // Velocities run from 30 to 126 and never reach 0, which would make the note on a release.
        w.noteOn(0, ch, key, uint8_t(30 + (n * 29 + ch * 31) % 97));
    }
    w.noteOn(0, 9, uint8_t(35 + n % 47), 100);
    w.noteOn(38, 9, uint8_t(35 + (n * 3) % 47), 90);
    w.noteOff(38, 9, uint8_t(35 + n % 47)).noteOff(0, 9, uint8_t(35 + (n * 3) % 47));
    // The first release comes one tick later, completing 38 + 38 + 1 = 77 ticks. The key formula
    // must stay the same as in the note-on loop, or notes would be left sounding.
    for (uint8_t ch = 0; ch < 3; ++ch)
        w.noteOff(ch == 0 ? 1 : 0, ch, uint8_t(24 + (n * 13 + ch * 17) % 80));
    w.endOfTrack(0);
    return w.bytes();
}

bool writeFile(const QByteArray& path, const QByteArray& bytes)
{
    QFile file(QFile::decodeName(path));
    // The flush matters: write() may only fill QFile's buffer, and a full disk would then go
    // unnoticed until the file closes.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

int64_t firstSound(const float* samples, size_t count, float threshold)
{
    // Here count is in single samples, not frames: index 7 is the right channel of frame 3.
    for (size_t i = 0; i < count; ++i)
        if (std::fabs(samples[i]) > threshold)
            return int64_t(i / 2);
    return -1;
}

long peakResidentKb(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

namespace {

// A field of /proc/self/status in kB (VmRSS, RssAnon, RssFile); -1 when it cannot tell.
long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    // The colon keeps a field from matching a longer name that starts the same way.
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

} // namespace

Memory memoryNow()
{
    // The struct keyword is needed because the function of the same name hides the type.
    const struct mallinfo2 heap = mallinfo2();
    constexpr double Mib = 1024.0 * 1024.0;
    // Blocks that malloc maps separately are not part of uordblks, so hblkhd is added. A field
    // that could not be read shows up as a tiny negative number, -1 / 1024.
    return {statusKb("VmRSS") / 1024.0, statusKb("RssAnon") / 1024.0, statusKb("RssFile") / 1024.0,
            double(heap.uordblks + heap.hblkhd) / Mib, double(heap.fordblks) / Mib};
}

std::string machine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            // The first processor's entry stands for all; the 2 skips the colon and the space
            // after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    return format("%s, %u CPUs", model.c_str(), std::thread::hardware_concurrency());
}

} // namespace bench
