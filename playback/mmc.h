#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// The playback device: a Standard MIDI File sequencer playing through FluidSynth.
// It offers the operations of a media control "Sequencer": set the file name, open,
// play from a position, close; read the mode, the position and the length; and a
// periodic StatusReport raised on the thread that owns the device.
class Mmc : public QObject
{
    Q_OBJECT
public:
    static constexpr qint32 ModeNotOpen = 524;
    static constexpr qint32 ModeStopped = 525; // open, not playing (at its end)
    static constexpr qint32 ModePlaying = 526;

    enum class Output {
        Auto,   // FluidSynth's audio drivers; a silent real-time clock when none opens
        Silent, // the silent real-time clock
        Manual, // a test clock: only advance() renders, and reports follow rendered time
    };

    struct Options
    {
        Output output = Output::Auto;
        // SoundFont to load; empty: the default General MIDI SoundFont; "none": no SoundFont.
        QString soundFont;
    };

    explicit Mmc(QObject* parent = nullptr);
    explicit Mmc(const Options& options, QObject* parent = nullptr);
    ~Mmc() override;

    void setTimeFormat(qint32 format);
    void setFileName(const QByteArray& path); // native bytes, unchanged
    QByteArray FileName() const;
    void setCommand(const QString& command); // "Open", "Play", "Close"
    void setFrom(qint32 position);
    qint32 Mode() const;
    qint32 Length() const;
    qint32 Position() const;

    // Manual clock only: renders exactly `frames` frames on the calling thread.
    void advance(int frames);
    int sampleRate() const;

Q_SIGNALS:
    void StatusReport();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
