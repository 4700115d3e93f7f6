#pragma once

#include <QWidget>

#include <array>

class QLabel;
class QPushButton;
class QTimer;
class DriveListBox;
class DirListBox;
class FileListBox;
class Gauge;
class Mmc;

// The program's one window.
class FrmMain : public QWidget
{
    Q_OBJECT
public:
    explicit FrmMain(QWidget* parent = nullptr);
    ~FrmMain() override;

    void Load();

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
};
