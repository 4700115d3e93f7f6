#pragma once

#include "mmc.h"
#include "rnd.h"

#include <QByteArray>
#include <QPixmap>
#include <QWidget>

#include <array>
#include <memory>

class QLabel;
class QPushButton;
class QTimer;
class DriveListBox;
class DirListBox;
class FileListBox;
class Gauge;
class VolumeSource;

struct FrmMainOptions
{
    Mmc::Options device;
    std::shared_ptr<VolumeSource> volumes; // null: the machine's own drives
};

// The program's one window.
class FrmMain : public QWidget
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
    void MCISilence();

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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void createControls(const Options& options);
    void setStackingAndTabOrder();

    QPixmap m_background;
};
