#pragma once

#include "synthprobe.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace smf {
class Song;
}

// The playback device: a Standard MIDI File sequencer playing through FluidSynth.
// It offers the operations of a media control "Sequencer": set the file name, open,
// play from a position, pause and resume, close; read the mode, the position and the
// length; and a periodic StatusReport raised on the thread that owns the device.
class Mmc : public QObject
{
    Q_OBJECT
public:
    static constexpr qint32 ModeNotOpen = 524;
    static constexpr qint32 ModeStopped = 525; // open, not playing (at its end)
    // Also while paused: a paused track has not ended, and nothing that reads the mode is to
    // move on from it. isPaused() tells the two apart.
    static constexpr qint32 ModePlaying = 526;
    // StatusReport comes this often, and also as soon as a track has played to its end.
    static constexpr int ReportIntervalMs = 50;

    enum class Output
    {
        Auto,   // FluidSynth's audio drivers; a silent real-time clock when none opens
        Silent, // the silent real-time clock
        Manual, // a test clock: only advance() renders, and reports follow rendered time
    };

    struct Options
    {
        Output output = Output::Auto;
        // SoundFont to load; empty: the default General MIDI SoundFont; "none": no SoundFont.
        QString soundFont;
        // Every track brought to the same loudness (else played at the file's own level); the
        // limiter keeps either from clipping.
        bool evenLoudness = true;
        // Where the tracks' loudness figures are kept: empty for the standard cache folder,
        // "none" for memory only.
        QString loudnessCache;
    };

    explicit Mmc(QObject* parent = nullptr);
    explicit Mmc(const Options& options, QObject* parent = nullptr);
    ~Mmc() override;

    // Positions and lengths are in milliseconds, the one format the device has.
    void setTimeFormat(qint32 format);
    void setFileName(const QByteArray& path); // native bytes, unchanged
    QByteArray FileName() const;
    // "Open", "Play", "Pause", "Resume", "Close". "Pause" holds a playing track where it is:
    // its sound stops and its Position stands still until "Resume" plays on from there. "Play"
    // and "Close" end a pause as they end playing.
    void setCommand(const QString& command);
    void setFrom(qint32 position);
    qint32 Mode() const;
    bool isPaused() const;
    qint32 Length() const;
    qint32 Position() const;
    // "Open" is still reading a big file: Length() is not known yet (0) and Position() is 0.
    bool isReading() const;

    // The open track as read from its file (null when none is open), for its words.
    std::shared_ptr<const smf::Song> song() const;
    // How long the audio output holds a frame before it is heard, in ms (0 for the clocks):
    // what is heard now is Position() minus this.
    int outputLatencyMs() const;

    // The singer's controls, live: the key in semitones (drums never move; a note that would
    // leave 0-127 moves by octaves) and the tempo in per cent. Both take effect with no
    // restart; a note sounding at a key change ends at its own pitch. The tempo, and a key whose
    // instruments' zones are pinned (the open track's key and a semitone either side), take
    // effect from the next audio block; another key once its zones are read, as the track holds
    // its place. key() is the key that sounds, and a key set last counts. Set while no track is
    // open, or from trackRead(), the key holds from the track's first note. Position, Length
    // and From stay in the song's time whatever the tempo. Values out of range are clamped.
    // keyTempoChanged() follows a change.
    static constexpr int MinKey = -12;
    static constexpr int MaxKey = 12;
    static constexpr int MinTempo = 50;
    static constexpr int MaxTempo = 200;
    void setKey(int semitones);
    int key() const;
    // The key set last: key() once it sounds, or key() again when it cannot be pinned.
    int keyAsked() const;
    void setTempo(int percent);
    int tempo() const;
    // What is heard now, in the song's time: Position() less the output's latency, which holds
    // tempo / 100 ms of song for each ms.
    qint32 heardPosition() const;
    // Wall milliseconds until the song's time has moved on by `songMs` at the tempo.
    int wallMs(qint64 songMs) const;
    // BLAKE2b-256 of the open track's file (empty when none is open): the same song under any name.
    QByteArray contentDigest() const;

    // Manual clock only: renders exactly `frames` frames on the calling thread. Reports are
    // raised from here: each time ReportIntervalMs of rendered time has passed, and right
    // after the frame at which a track ends.
    void advance(int frames);
    int sampleRate() const;

    // Whether the audio output is wanted (say, while a player runs). It is also wanted while a
    // track is open, and it opens on a thread of its own; once it is no longer wanted it closes
    // after OutputGraceMs, so that a Stop soon followed by a Start keeps it. While no output is
    // open, the time of a track that is played does not run, and no timed reports come.
    void setOutputWanted(bool wanted);
    static constexpr int OutputGraceMs = 2000;

    // The SoundFont loads on a thread of its own; until it has, a track that is played waits
    // at its start (its time does not run).
    bool isReady() const;
    bool waitUntilReady(int timeoutMs); // for tests and benchmarks: blocks
    bool hasSoundFont() const;          // once ready
    // The output in use: "PulseAudio", "ALSA", "JACK", "silent clock", "manual clock"; empty
    // while none is open.
    QString outputName() const;
    // Whether the file at `path` is one that Options::soundFont can name: a SoundFont whose
    // layout is whole. When it is not, `why` says what is wrong (empty: no SoundFont at all).
    static bool isSoundFont(const QString& path, QString* why = nullptr);

    // Even loudness: each track played at the same integrated loudness, measured on a thread
    // of its own (until then at a first estimate, then moved there slowly); off, at the file's
    // own level. A change moves the track that plays slowly to its new level.
    void setEvenLoudness(bool on);
    bool evenLoudness() const;
    // The file at `path` is to play soon: up to 2 MB, it is read and made ready ahead, off the
    // caller's thread, and its loudness is measured ahead from what was read (a larger one's
    // once it opens). Its "Open" then takes what was read, unless the file has changed since.
    void prepare(const QByteArray& path);
    // For tests and benchmarks: blocks until the file asked for last is read ahead, or
    // `timeoutMs`.
    bool waitForReadAhead(int timeoutMs);
    // For tests and benchmarks: blocks until no loudness is being measured, or `timeoutMs`.
    bool waitForLoudness(int timeoutMs);
    // The output's gain now, in dB (the loudness gain, before the limiter and the volume).
    double outputGainDb() const;
    // The listener's volume, a linear factor from 0 to 1 on top of the loudness gain.
    void setVolume(double volume);
    double volume() const;

    // Manual clock only: the frames rendered by the last advance(), interleaved stereo.
    const std::vector<float>& renderedSamples() const;
    // Manual clock only, once ready: what the synth holds (null otherwise).
    const SynthProbe* probe() const;

Q_SIGNALS:
    void StatusReport();
    // "Open" has opened a track; song() holds it.
    void trackOpened();
    void keyTempoChanged();
    // The file for "Open" has been read, and its track is about to be played: contentDigest()
    // names it. A key or tempo set from here holds from its first note.
    void trackRead();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
