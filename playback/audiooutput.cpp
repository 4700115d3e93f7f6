#include "audiooutput.h"

#include "fluidlog.h"
#include "handles.h"
#include "pipewireoutput.h"
#include "realtime.h"
#include "renderthread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <thread>
#include <utility>

namespace {

struct Driver
{
    const char* id;
    const char* name;
};
constexpr Driver drivers[] = {
    {"pulseaudio", "PulseAudio"},
    {"alsa", "ALSA"},
    {"jack", "JACK"},
};

// The program and the bank that a channel holds, or -1 for both.
std::pair<int, int> programAndBank(fluid_synth_t* synth, int channel)
{
    int font = 0, bank = 0, program = 0;
    if (!synth || fluid_synth_get_program(synth, channel, &font, &bank, &program) != FLUID_OK)
        return {-1, -1};
    return {program, bank};
}

// Whether a muted output calls for `periods` more periods within `limit`, as it does once its
// stream plays.
bool periodsCome(const RealOutput& out, const std::atomic<bool>& quit, uint64_t periods,
                 std::chrono::milliseconds limit)
{
    using namespace std::chrono;
    const uint64_t first = out.periods();
    const auto until = steady_clock::now() + limit;
    while (!quit.load(std::memory_order_relaxed) && steady_clock::now() < until) {
        if (out.periods() >= first + periods)
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

// The output's thread is known from its first period on; its priority is raised from here,
// as asking the system bus on that thread would hold up its periods. PulseAudio's client
// library moves each period to the server on a thread of its own, which needs it as much.
void raisePriority(const RealOutput& out, const std::atomic<bool>& quit)
{
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(3);
    while (!out.threadId() && !quit.load(std::memory_order_relaxed) && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(1));
    if (out.threadId())
        ThreadPriority::report(ThreadPriority::raise(out.threadId(), "the audio thread"));
    for (const auto& [tid, what] : out.helperThreads())
        ThreadPriority::report(ThreadPriority::raise(tid, what));
}

// This process's threads, by their kernel ids, with their names.
std::vector<std::pair<pid_t, std::string>> threads()
{
    std::vector<std::pair<pid_t, std::string>> found;
    UniqueDir dir(::opendir("/proc/self/task"));
    if (!dir)
        return found;
    while (const dirent* e = ::readdir(dir.get())) {
        const pid_t tid = pid_t(std::atoi(e->d_name));
        if (tid <= 0)
            continue;
        char name[32] = {};
        const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
        UniqueFd fd(::open(comm.c_str(), O_RDONLY | O_CLOEXEC));
        const ssize_t n = fd.isValid() ? ::read(fd.get(), name, sizeof(name) - 1) : -1;
        found.emplace_back(tid, std::string(name, size_t(std::max<ssize_t>(0, n))));
    }
    return found;
}

} // namespace

QStringList switchOutput(std::unique_ptr<AudioOutput>& current, Sequencer& sequencer,
                         fluid_synth_t* synth, const std::atomic<bool>& quit)
{
    QStringList failed;
    std::unique_ptr<RealOutput> real;
    bool plays = false;
    if (synth && PipeWireOutput::daemonAnswers()) {
        real = PipeWireOutput::open(sequencer);
        // A stream that no session manager links to a sink never plays: the drivers are tried.
        plays = real && periodsCome(*real, quit, 1, std::chrono::seconds(1));
        if (!plays) {
            failed << QStringLiteral("PipeWire");
            real.reset();
        }
    }
    if (synth && !real)
        real = FluidOutput::open(sequencer, &failed);
    const bool silent = current && !current->isHeard();
    // A stream that the server does not play yet would hold time still: the silent clock
    // plays on until it does (8 periods: past the stop that a new PulseAudio stream makes).
    if (real && silent && !plays && !periodsCome(*real, quit, 8, std::chrono::milliseconds(3000))) {
        failed << real->name();
        real.reset();
    }
    if (!real && silent)
        return failed;
    const auto origin = current ? current->timeRunUntil() : std::chrono::steady_clock::now();
    // Only one output calls the sequencer at a time; the old one goes once the new one plays.
    if (current)
        current->stop();
    std::unique_ptr<AudioOutput> next;
    if (real) {
        sequencer.attachSynth(synth);
        real->connect();
        raisePriority(*real, quit);
        next = std::move(real);
    } else {
        sequencer.attachSynth(nullptr);
        next = std::make_unique<SilentClock>(sequencer, origin);
    }
    current.swap(next);
    return failed;
}

std::unique_ptr<FluidOutput> FluidOutput::open(Sequencer& sequencer, QStringList* failed)
{
    for (const Driver& d : drivers) {
        std::unique_ptr<FluidOutput> out(new FluidOutput(sequencer));
        // A settings object of the output's own, not the one the synth was made from: the
        // JACK driver would otherwise change the synth's sample rate to the server's, under
        // the sequencer's feet. A server at another rate is refused below instead.
        out->m_settings.reset(new_fluid_settings());
        if (!out->m_settings)
            break;
        Synth::configure(out->m_settings.get());
        fluid_settings_setstr(out->m_settings.get(), "audio.driver", d.id);
        fluid_settings_setint(out->m_settings.get(), "audio.jack.autoconnect", 1);
        fluid_settings_setstr(out->m_settings.get(), "audio.jack.id", "quavorin");
        fluid_settings_setstr(out->m_settings.get(), "audio.pulseaudio.media-role", "music");
        // The thread's priority is raised from outside it once it runs (raisePriority): on
        // its own thread FluidSynth would ask the system bus before its first period.
        fluid_settings_setint(out->m_settings.get(), "audio.realtime-prio", 0);
        {
            // Failures are expected here; the caller sums them up.
            FluidLog::Quiet quiet;
            FluidLog::takeJackRateMismatch();
            const bool pulse = d.id == std::string_view("pulseaudio");
            const auto before = pulse ? threads() : decltype(threads())();
            out->m_driver.reset(
                new_fluid_audio_driver2(out->m_settings.get(), &FluidOutput::callback, out.get()));
            // The threads that PulseAudio's client library started for the driver's stream.
            for (const auto& [tid, name] : pulse ? threads() : decltype(threads())())
                if (name == "threaded-ml\n" &&
                    std::none_of(before.begin(), before.end(),
                                 [tid = tid](const auto& t) { return t.first == tid; }))
                    out->m_helperThreads.emplace_back(tid,
                                                      "the thread of PulseAudio's client library");
            if (out->m_driver && FluidLog::takeJackRateMismatch())
                out->m_driver.reset();
        }
        if (out->m_driver) {
            out->m_name = QString::fromLatin1(d.name);
            int periods = 0, periodSize = 0;
            fluid_settings_getint(out->m_settings.get(), "audio.periods", &periods);
            fluid_settings_getint(out->m_settings.get(), "audio.period-size", &periodSize);
            periods = std::max(0, periods);
            periodSize = std::max(0, periodSize);
            if (d.id == std::string_view("pulseaudio")) {
                // FluidSynth asks the server for a stream of one period in all, the sink
                // included, whatever audio.periods says; on top of that, the period just
                // rendered is handed over while the server makes room for it, half of it
                // still waiting on average.
                out->m_latencyFrames.store(periodSize + periodSize / 2);
            } else {
                // The driver's own buffer: its periods, each written whole before it plays.
                out->m_latencyFrames.store(periods * periodSize);
            }
            return out;
        }
        *failed << QString::fromLatin1(d.name);
    }
    return nullptr;
}

bool RealOutput::isLost(std::chrono::steady_clock::time_point now) const
{
    // A driver calls for a period every 12 ms; the silent clock takes over from the last one,
    // so finding out costs the track no time, only a moment's stillness. A new PulseAudio
    // stream stops for up to two seconds after its first few periods: a stream is watched this
    // closely only once it has played a while.
    constexpr auto StallLimit = std::chrono::milliseconds(200);
    constexpr auto StartStallLimit = std::chrono::seconds(3);
    constexpr uint64_t SteadyPeriods = 32;
    return m_gone.load(std::memory_order_relaxed) ||
           now - timeRunUntil() >= (periods() >= SteadyPeriods ? StallLimit : StartStallLimit);
}

void RealOutput::stop()
{
    // With the period: whichever of the two comes second sees the other's store.
    m_live.store(false);
    while (m_busy.load())
        std::this_thread::yield(); // at most the rest of one period's rendering
}

void RealOutput::renderPeriod(float* left, float* right, int stride, int frames)
{
    RenderThread::mark();
    if (m_periods.fetch_add(1, std::memory_order_relaxed) == 0) {
        m_threadId.store(ThreadPriority::currentThreadId(), std::memory_order_relaxed);
        CallbackTimes::instance().restart();
    }
    const auto begin = std::chrono::steady_clock::now().time_since_epoch().count();
    m_lastPeriod.store(begin, std::memory_order_relaxed);
    m_busy.store(true);
    if (!m_live.load()) {
        for (int i = 0; left && i < frames; ++i)
            left[i * stride] = right[i * stride] = 0.0f;
    } else {
        m_sequencer.process(left, right, left ? stride : 0, frames);
    }
    m_busy.store(false);
    CallbackTimes::instance().record(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::duration(begin))
                                         .count(),
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
}

FluidOutput::~FluidOutput()
{
    m_driver.reset();
}

int FluidOutput::callback(void* data, int len, int nfx, float* fx[], int nout, float* out[])
{
    auto* self = static_cast<FluidOutput*>(data);
    for (int i = 0; i < nfx; ++i)
        std::memset(fx[i], 0, sizeof(float) * size_t(len));
    // Only the first two outputs carry sound (one alone is silent).
    for (int i = nout >= 2 ? 2 : 0; i < nout; ++i)
        std::memset(out[i], 0, sizeof(float) * size_t(len));
    if (nout >= 2)
        self->renderPeriod(out[0], out[1], 1, len);
    else
        self->renderPeriod(nullptr, nullptr, 0, len);
    return FLUID_OK;
}

SilentClock::SilentClock(Sequencer& sequencer, std::chrono::steady_clock::time_point origin)
    : m_sequencer(sequencer), m_origin(origin)
{
    m_thread = std::thread([this] { run(); });
}

SilentClock::~SilentClock()
{
    SilentClock::stop(); // this class's own: no derived class is left to dispatch to
}

void SilentClock::stop()
{
    m_running.store(false);
    if (m_thread.joinable())
        m_thread.join();
}

void SilentClock::run()
{
    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::microseconds(int64_t(Synth::PeriodFrames) * 1000000 / Synth::SampleRate);
    const auto origin = m_origin;
    int64_t done = 0;
    auto next = Clock::now();
    while (m_running.load(std::memory_order_relaxed)) {
        next += period;
        std::this_thread::sleep_until(next);
        // Frames due by now, from the clock itself, so that time does not drift; a late
        // wake-up catches up in one go.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin);
        const int64_t due = elapsed.count() * Synth::SampleRate / 1000000;
        while (done < due) {
            const int n = int(std::min<int64_t>(due - done, 1 << 20));
            m_sequencer.process(nullptr, nullptr, 0, n);
            done += n;
        }
    }
}

int ManualClock::render(int frames)
{
    if (frames <= 0)
        return 0;
    const size_t at = m_samples.size();
    m_samples.resize(at + size_t(frames) * 2);
    float* buffer = m_samples.data() + at;
    const int done = m_sequencer.process(buffer, buffer + 1, 2, frames, true);
    m_samples.resize(at + size_t(done) * 2);
    return done;
}

void ManualClock::silence(int frames)
{
    if (frames > 0)
        m_samples.resize(m_samples.size() + size_t(frames) * 2, 0.0f);
}

int ManualClock::activeVoiceCount() const
{
    return m_synth ? fluid_synth_get_active_voice_count(m_synth) : 0;
}

int ManualClock::channelProgram(int channel) const
{
    return programAndBank(m_synth, channel).first;
}

int ManualClock::channelBank(int channel) const
{
    return programAndBank(m_synth, channel).second;
}

int ManualClock::channelController(int channel, int controller) const
{
    int value = 0;
    if (!m_synth || fluid_synth_get_cc(m_synth, channel, controller, &value) != FLUID_OK)
        return -1;
    return value;
}

int ManualClock::channelPitchBend(int channel) const
{
    int value = 0;
    if (!m_synth || fluid_synth_get_pitch_bend(m_synth, channel, &value) != FLUID_OK)
        return -1;
    return value;
}

std::vector<int> ManualClock::keys(int channel, bool released) const
{
    std::vector<int> keys;
    if (!m_synth)
        return keys;
    std::array<fluid_voice_t*, 256> voices{};
    fluid_synth_get_voicelist(m_synth, voices.data(), int(voices.size()), -1);
    for (fluid_voice_t* voice : voices) {
        if (!voice)
            break;
        if ((released || fluid_voice_is_on(voice)) && fluid_voice_get_channel(voice) == channel)
            keys.push_back(fluid_voice_get_key(voice));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}
