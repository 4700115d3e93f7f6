#include "pipewireoutput.h"

#include "handles.h"
#include "logging.h"

#include <QCoreApplication>
#include <QFile>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

constexpr int Channels = 2;
constexpr int FrameBytes = int(sizeof(float)) * Channels;
// How long the daemon has to take the stream: it answers in a millisecond or two, but a daemon
// that is stopped or swamped must not hold up the device's thread.
constexpr int ConnectTimeoutMs = 2000;

// libpipewire is opened only once a daemon answers: mapped into the process it costs some
// 440 kB of every run, most of which never plays through PipeWire. The calls used, looked up
// by name; null when the library or one of them is missing (then there is no PipeWire output).
#define QUAVORIN_PIPEWIRE_CALLS(X)                                                                 \
    X(pw_context_connect)                                                                          \
    X(pw_context_new)                                                                              \
    X(pw_core_disconnect)                                                                          \
    X(pw_init)                                                                                     \
    X(pw_properties_new)                                                                           \
    X(pw_stream_add_listener)                                                                      \
    X(pw_stream_connect)                                                                           \
    X(pw_stream_dequeue_buffer)                                                                    \
    X(pw_stream_destroy)                                                                           \
    X(pw_stream_get_time_n)                                                                        \
    X(pw_stream_new)                                                                               \
    X(pw_stream_queue_buffer)                                                                      \
    X(pw_thread_loop_get_loop)                                                                     \
    X(pw_thread_loop_get_time)                                                                     \
    X(pw_thread_loop_lock)                                                                         \
    X(pw_thread_loop_new)                                                                          \
    X(pw_thread_loop_signal)                                                                       \
    X(pw_thread_loop_start)                                                                        \
    X(pw_thread_loop_timed_wait_full)                                                              \
    X(pw_thread_loop_unlock)

struct Library
{
#define QUAVORIN_DECLARE(name) decltype(&::name) name = nullptr;
    QUAVORIN_PIPEWIRE_CALLS(QUAVORIN_DECLARE)
#undef QUAVORIN_DECLARE
};

const Library* openLibrary()
{
    static const Library* opened = []() -> const Library* {
        void* handle = ::dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            qCDebug(lcSound, "PipeWire: %s", ::dlerror());
            return nullptr;
        }
        static Library calls;
        bool all = true;
#define QUAVORIN_LOOK_UP(name)                                                                     \
    calls.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                      \
    all = all && calls.name;
        QUAVORIN_PIPEWIRE_CALLS(QUAVORIN_LOOK_UP)
#undef QUAVORIN_LOOK_UP
        if (!all)
            qCDebug(lcSound, "PipeWire: the library lacks a call this program makes");
        return all ? &calls : nullptr;
    }();
    return opened;
}

// Only once openLibrary() has given the calls.
const Library& lib()
{
    return *openLibrary();
}

// The socket a client connects to, as PipeWire's own client library finds it.
QByteArray socketPath()
{
    QByteArray name = qgetenv("PIPEWIRE_REMOTE");
    if (name.isEmpty())
        name = "pipewire-0";
    if (name.startsWith('/'))
        return name;
    QByteArray dir = qgetenv("PIPEWIRE_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = qgetenv("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        return {};
    return dir + '/' + name;
}

// The client's loop and context, made with the first stream and kept for the process's life:
// making them (reading the configuration, loading its modules, asking for real time) costs more
// than the stream itself, at every Start. Their threads sleep while no stream plays.
struct Client
{
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
};

const Client& client()
{
    static const Client made = [] {
        Client c;
        if (!openLibrary())
            return c;
        lib().pw_init(nullptr, nullptr);
        c.loop = lib().pw_thread_loop_new("pw-quavorin", nullptr);
        // client-rt.conf: the client's data thread, where the stream renders, asks for real time.
        if (c.loop)
            c.context = lib().pw_context_new(
                lib().pw_thread_loop_get_loop(c.loop),
                lib().pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (!c.context || lib().pw_thread_loop_start(c.loop) != 0)
            c.context = nullptr; // no stream is made; what was made is left as it is
        return c;
    }();
    return made;
}

} // namespace

struct PipeWireOutput::Listeners
{
    spa_hook core{};
    spa_hook stream{};

    static void process(void* data)
    {
        auto* self = static_cast<PipeWireOutput*>(data);
        pw_buffer* b = lib().pw_stream_dequeue_buffer(self->m_stream);
        if (!b)
            return;
        spa_data& d = b->buffer->datas[0];
        auto* samples = static_cast<float*>(d.data);
        uint32_t frames = samples ? d.maxsize / FrameBytes : 0;
        if (b->requested)
            frames = std::min<uint32_t>(frames, uint32_t(b->requested));
        if (frames) {
            self->renderPeriod(samples, samples + 1, Channels, int(frames));
            // What is still to be heard: this quantum and what lies between the stream and the
            // device (the time's fields are read without a lock).
            pw_time time{};
            if (lib().pw_stream_get_time_n(self->m_stream, &time, sizeof(time)) == 0 &&
                time.rate.denom) {
                const int64_t delay = time.delay * int64_t(time.rate.num) * Synth::SampleRate /
                                      int64_t(time.rate.denom);
                self->m_latencyFrames.store(
                    int(frames + std::max<int64_t>(0, delay) + int64_t(time.buffered)),
                    std::memory_order_relaxed);
            }
        }
        d.chunk->offset = 0;
        d.chunk->stride = FrameBytes;
        d.chunk->size = frames * FrameBytes;
        lib().pw_stream_queue_buffer(self->m_stream, b);
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto* self = static_cast<PipeWireOutput*>(data);
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self->m_state != PW_STREAM_STATE_UNCONNECTED))
            self->markGone();
        self->m_state = state;
        lib().pw_thread_loop_signal(self->m_loop, false);
    }

    // The connection to the daemon broke (it went away): the stream is gone with it.
    static void coreError(void* data, uint32_t id, int, int res, const char*)
    {
        auto* self = static_cast<PipeWireOutput*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->markGone();
            self->m_state = PW_STREAM_STATE_ERROR;
            lib().pw_thread_loop_signal(self->m_loop, false);
        }
    }

    static constexpr pw_stream_events StreamEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = stateChanged;
        e.process = process;
        return e;
    }();
    static constexpr pw_core_events CoreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = coreError;
        return e;
    }();
};

bool PipeWireOutput::daemonAnswers()
{
    const QByteArray path = socketPath();
    sockaddr_un address{};
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        return false;
    // A listening socket takes the connection at once, or says its queue is full (EAGAIN).
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
           errno == EAGAIN;
}

PipeWireOutput::PipeWireOutput(Sequencer& sequencer)
    : RealOutput(sequencer), m_listeners(std::make_unique<Listeners>())
{
    m_name = QStringLiteral("PipeWire");
    // Until the first quantum says more: the one rendered, which the sink plays next.
    m_latencyFrames.store(QuantumFrames);
}

std::unique_ptr<PipeWireOutput> PipeWireOutput::open(Sequencer& sequencer)
{
    std::unique_ptr<PipeWireOutput> out(new PipeWireOutput(sequencer));
    if (!out->connectStream())
        return nullptr;
    return out;
}

bool PipeWireOutput::connectStream()
{
    if (!client().context)
        return false;
    m_loop = client().loop;
    lib().pw_thread_loop_lock(m_loop);
    m_core = lib().pw_context_connect(client().context, nullptr, 0);
    if (!m_core) {
        qCDebug(lcSound, "PipeWire: no connection to the daemon: %s", std::strerror(errno));
        lib().pw_thread_loop_unlock(m_loop);
        return false;
    }
    pw_core_add_listener(m_core, &m_listeners->core, &Listeners::CoreEvents, this);

    const QByteArray app = QCoreApplication::applicationName().isEmpty()
                               ? QByteArray("Quavorin")
                               : QCoreApplication::applicationName().toUtf8();
    const QByteArray latency =
        QByteArray::number(QuantumFrames) + '/' + QByteArray::number(Synth::SampleRate);
    const QByteArray rate = "1/" + QByteArray::number(Synth::SampleRate);
    pw_properties* props = lib().pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_APP_NAME, app.constData(), PW_KEY_NODE_NAME, "quavorin", PW_KEY_NODE_LATENCY,
        latency.constData(), PW_KEY_NODE_RATE, rate.constData(), nullptr);
    m_stream = lib().pw_stream_new(m_core, app.constData(), props);
    if (!m_stream) {
        lib().pw_thread_loop_unlock(m_loop);
        return false;
    }
    lib().pw_stream_add_listener(m_stream, &m_listeners->stream, &Listeners::StreamEvents, this);

    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = Synth::SampleRate;
    info.channels = Channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS);
    bool ok =
        lib().pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) == 0;

    // The daemon has taken the stream once it is paused (made, not yet linked) or streaming.
    timespec until{};
    lib().pw_thread_loop_get_time(m_loop, &until, int64_t(ConnectTimeoutMs) * SPA_NSEC_PER_MSEC);
    while (ok && m_state != PW_STREAM_STATE_PAUSED && m_state != PW_STREAM_STATE_STREAMING) {
        if (m_state == PW_STREAM_STATE_ERROR ||
            lib().pw_thread_loop_timed_wait_full(m_loop, &until) == -ETIMEDOUT)
            ok = false;
    }
    lib().pw_thread_loop_unlock(m_loop);
    if (!ok)
        qCDebug(lcSound, "PipeWire: the daemon did not take the stream");
    return ok;
}

PipeWireOutput::~PipeWireOutput()
{
    if (!m_loop)
        return;
    // Destroying the stream under the loop's lock also ends its data thread's work on it.
    lib().pw_thread_loop_lock(m_loop);
    if (m_stream)
        lib().pw_stream_destroy(m_stream);
    if (m_core)
        lib().pw_core_disconnect(m_core);
    lib().pw_thread_loop_unlock(m_loop);
}
