#pragma once

// The program's one window, with the names its design gives. What they stand for:
//   Cmd              the six buttons: Start, Stop, Quit, ">|", ">>", "|<" (Transport's indices)
//   Cmd_Click        the buttons' one click handling, given an index; runs the transport action
//   AutoNext         -1 while one track is to follow another by itself (held by Transport)
//   MMC              the playback device (Mmc)
//   MMC_StatusReport the device's periodic report: progress, or the next track
//   PlayMidi(Fic)    open the file Fic, play it from 0, reset the progress display
//   AfficheBar       reset the progress display: the bar at 0, "0 %" and "100 %"
//   MCISilence       close the open track, if any
//   Initialise       scan the subfolders of the folder shown into the play list
//   RandomMidi       choose an unplayed track at random, show it and play it
//   LblTemps         the clock (the time of day, every second, from TimerHorloge)
//   LblName          the playing track's file name
//   TpsDebut, TpsFin the captions "0 %" and "100 %" at the bar's ends
//   TpsEnCours       the percentage played
//   BarPosition      the progress bar, 0 to 1000
//   drvList, dirList, filList  the drive, folder and file lists

#include "mmc.h"
#include "playlist.h"
#include "rnd.h"
#include "trackqueue.h"
#include "transport.h"

#include <QByteArray>
#include <QPixmap>
#include <QWidget>

#include <array>
#include <limits>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class DriveListBox;
class DirListBox;
class FileListBox;
class Gauge;
class VolumeSource;
struct Opening;

struct FrmMainOptions
{
    Mmc::Options device;
    std::shared_ptr<VolumeSource> volumes; // null: the machine's own drives

    // The device on the manual clock, for tests and benchmarks ("none": no SoundFont, empty:
    // the default one).
    static FrmMainOptions manualClock(const QString& soundFont = QStringLiteral("none"))
    {
        FrmMainOptions options;
        options.device.output = Mmc::Output::Manual;
        options.device.soundFont = soundFont;
        return options;
    }
};

// The program's one window.
class FrmMain : public QWidget, public TransportHost
{
    Q_OBJECT
public:
    using Options = FrmMainOptions;

    // The client area, 5175 x 5055 twips.
    static constexpr int ClientWidth = 345;
    static constexpr int ClientHeight = 337;

    explicit FrmMain(const Options& options = {}, QWidget* parent = nullptr);
    ~FrmMain() override;

    // Runs once, before the window is first shown.
    void Load();

    // Track playback.
    void PlayMidi(const QByteArray& Fic);
    void AfficheBar();
    void MCISilence() override;

    // The play list: the scan of the folder shown, and the random choice.
    void Initialise() override;
    void RandomMidi() override;

    // The buttons' one click handling, given the button's index.
    void Cmd_Click(qint16 index) { m_transport.Click(index); }
    qint16 AutoNext() const { return m_transport.AutoNext(); }
    // The jukebox's state (running, AutoNext) and its signals.
    const Transport& transport() const { return m_transport; }
    Transport& transport() { return m_transport; } // pause, resume and seek
    // A button pressed from outside the window (the media controls), as a click presses it: the
    // focus would leave the folder list first, which opens the folder highlighted there, and
    // Start and Stop hand the focus on as after their clicks.
    void pressCmd(qint16 index);

    // The device's periodic report: progress while playing, the next track when not.
    void MMC_StatusReport();

    // Plays `files` (absolute native paths) at once, in their order, each once, in place of
    // the random choice, and then stops as "Stop" does; "Stop" ends them early. More files from
    // the same non-empty `source` while they play are added after them.
    void playFiles(const std::vector<QByteArray>& files, const QString& source = {});
    // What the command line does with its paths: the lists show the folder given, and the
    // files given play. Each path that is neither is named in one line.
    void open(const Opening& opening, const QString& source = {});

    // The clock's tick.
    void TimerHorloge_Timer();

    // Controls, by their names in the window's design.
    std::array<QPushButton*, 6> Cmd{};
    DriveListBox* drvList = nullptr;
    DirListBox* dirList = nullptr;
    FileListBox* filList = nullptr;
    QLabel* LblTemps = nullptr;
    QLabel* TpsDebut = nullptr;
    QLabel* TpsEnCours = nullptr;
    QLabel* TpsFin = nullptr;
    Gauge* BarPosition = nullptr;
    QLabel* LblName = nullptr;
    QLabel* LblCopyrights = nullptr;
    Mmc* MMC = nullptr;
    QTimer* TimerHorloge = nullptr;

    Rnd Random;
    PlayList playList;

Q_SIGNALS:
    // Quit has ended the program; the application leaves its event loop.
    void programEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Files and folders dropped from the file manager are opened as the command line opens them.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // What the buttons act on.
    qint32 Position() override { return MMC->Position(); }
    // While a big track is read its length is not known: ">>" then moves its start on, as it
    // would the track's, rather than take it for one at its end.
    qint32 Length() override
    {
        return MMC->isReading() ? std::numeric_limits<qint32>::max() : MMC->Length();
    }
    void setFrom(qint32 position) override { MMC->setFrom(position); }
    void setCommand(const QString& command) override { MMC->setCommand(command); }
    bool trackPaused() override { return MMC->isPaused(); }
    void endProgram() override;

    // With nothing it can play (an empty play list, or a whole round of tracks that failed to
    // open), the jukebox stops as "Stop" does and says "No music".
    void stopForNoMusic();
    // Counts one more track of the round that could not sound; stops when none could.
    bool stopIfNoneSounds();

    void createControls(const Options& options);
    void createButtons();
    void createLists(const Options& options);
    void createLabels();
    void createProgress(); // the percentages and the bar
    void createDevice(const Options& options);
    void createClock();
    void startClockOnTheSecond();
    void setStackingAndTabOrder();
    // The buttons' enabled states in each state of the transport.
    void showTransportState(Transport::State state);
    // One button's, the focus handed on when it goes with a disabled button.
    void setCmdEnabled(qint16 index, bool enabled);

    QPixmap m_background;
    TrackQueue m_given;             // files given to play, in place of the random choice
    qint16 m_unopenedInRound = 0;   // tracks chosen in this round that could not sound
    bool m_chosenPlays = false;     // the device took the track last chosen as playing
    qint16 m_focusHeir = -1;        // the button that takes the focus when it is enabled next
    QTimer* m_nextSecond = nullptr; // starts TimerHorloge on the wall clock's next second
    Transport m_transport{*this};
};
