#include "frmmain.h"

#include "accessibility.h"
#include "anchorlayout.h"
#include "browserlinks.h"
#include "centerform.h"
#include "clock.h"
#include "commandbutton.h"
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "elidinglabel.h"
#include "filelistbox.h"
#include "gauge.h"
#include "logging.h"
#include "opening.h"
#include "paths.h"
#include "progress.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace {

// Places and sizes in the design are twips; each one is a whole number of pixels.
constexpr QRect twips(int left, int top, int width, int height)
{
    return {left / 15, top / 15, width / 15, height / 15};
}

// Where the design's faces are missing, near equivalents from Debian's font packages. Emoji
// in names come from the colour emoji font: DejaVu would draw some of them in black. Symbola,
// last, draws what none of the others has, such as the symbols that stand for a newline or a
// tab in a name.
void substituteFonts()
{
    const QString emoji = QStringLiteral("Noto Color Emoji");
    const QString symbols = QStringLiteral("Symbola");
    QFont::insertSubstitutions("Arial Narrow",
                               {"Liberation Sans Narrow", emoji, "DejaVu Sans Condensed", symbols});
    QFont::insertSubstitutions("Abadi MT Condensed Extra Bold",
                               {"Liberation Sans Narrow", emoji, "DejaVu Sans Condensed", symbols});
    QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", emoji, "DejaVu Sans", symbols});
}

// Sizes in pixels, as at 96 dpi: 8.25 pt is 11 px, 9.75 pt 13 px and 12 pt 16 px.
QFont designFont(const QString& family, int pixelSize, QFont::Weight weight)
{
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// A label of the window: its name, place and alignment; a new plain label when `l` is null.
QLabel* placeLabel(QWidget* parent, const char* name, const QRect& place, Qt::Alignment alignment,
                   QLabel* l = nullptr)
{
    l = l ? l : new QLabel(parent);
    l->setObjectName(name);
    l->setGeometry(place);
    l->setAlignment(alignment);
    return l;
}

} // namespace

FrmMain::FrmMain(const Options& options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint)
{
    installAccessibleInterfaces();
    substituteFonts();
    setWindowTitle("Quavorin");
    setWindowIcon(QIcon(":/quavorin.png"));
    setFixedSize(ClientWidth, ClientHeight);
    setAcceptDrops(true);
    setFont(designFont("MS Sans Serif", 11, QFont::Normal));
    m_background.load(":/background.png");

    createControls(options);
    setStackingAndTabOrder();
    makeAccessible(*this);
}

FrmMain::~FrmMain() = default;

// In the design's order, which is also the order of the window's children.
void FrmMain::createControls(const Options& options)
{
    createButtons();
    createLists(options);
    createLabels();
    createProgress();
    createDevice(options);
    createClock();
}

void FrmMain::createButtons()
{
    const QStringList captions = {"Start", "Stop", "Quit", ">|", ">>", "|<"};
    const std::array<QRect, 6> places = {
        twips(360, 2280, 1095, 495), twips(1440, 2280, 1095, 495), twips(2640, 2760, 2175, 495),
        twips(1800, 2760, 735, 495), twips(360, 2760, 735, 495),   twips(1080, 2760, 735, 495),
    };
    for (int i = 0; i < 6; ++i) {
        Cmd[i] = new CommandButton(captions[i], this);
        Cmd[i]->setObjectName(QString("Cmd(%1)").arg(i));
        Cmd[i]->setGeometry(places[i]);
        Cmd[i]->setFont(designFont("Arial Narrow", 13, QFont::Bold));
        Cmd[i]->setAutoDefault(false);
        connect(Cmd[i], &QPushButton::clicked, this, [this, i] { Cmd_Click(qint16(i)); });
    }

    showTransportState(m_transport.state());
    connect(&m_transport, &Transport::stateChanged, this, &FrmMain::showTransportState);
    // Stop, and the end of the files given, leave the random choice to the next Start.
    connect(&m_transport, &Transport::stateChanged, this, [this](Transport::State state) {
        if (state == Transport::State::Idle)
            m_given.clear();
    });
}

void FrmMain::createLists(const Options& options)
{
    drvList = new DriveListBox(options.volumes, this);
    drvList->setGeometry(twips(360, 240, 2175, 300));
    dirList = new DirListBox(this);
    dirList->setGeometry(twips(360, 480, 2175, 1500));
    filList = new FileListBox(this);
    filList->setGeometry(twips(2640, 240, 2175, 2205));
    for (QWidget* list : {static_cast<QWidget*>(drvList), static_cast<QWidget*>(dirList)}) {
        list->setFont(designFont("Arial Narrow", 11, QFont::Normal));
    }
    drvList->setObjectName("drvList");
    dirList->setObjectName("dirList");
    filList->setObjectName("filList");
    linkBrowser(drvList, dirList, filList);
}

void FrmMain::createLabels()
{
    LblTemps = placeLabel(this, "LblTemps", twips(3000, 2520, 1455, 255), Qt::AlignCenter);
    LblCopyrights = placeLabel(this, "LblCopyrights", twips(240, 4680, 4695, 255), Qt::AlignCenter);
    LblCopyrights->setText(
        QStringLiteral("Quavorin © the Quavorin developers · sound by FluidSynth"));

    LblName = placeLabel(this, "LblName", twips(240, 4200, 4695, 375), Qt::AlignCenter,
                         new ElidingLabel(this));
    LblName->setText("No music");
    LblName->setFont(designFont("Abadi MT Condensed Extra Bold", 16, QFont::ExtraBold));
    LblName->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    LblName->setAutoFillBackground(true);
    LblName->setBackgroundRole(QPalette::Button);
    LblName->setForegroundRole(QPalette::WindowText);
}

void FrmMain::createProgress()
{
    // The progress labels size themselves to their text and keep their aligned edge.
    auto* anchors = new AnchorLayout(this);
    const QRect debut = twips(240, 3600, 75, 195);
    const QRect enCours = twips(2505, 3600, 105, 195);
    const QRect fin = twips(4845, 3600, 75, 195);
    TpsDebut = placeLabel(this, "TpsDebut", debut, Qt::AlignLeft | Qt::AlignVCenter);
    TpsEnCours = placeLabel(this, "TpsEnCours", enCours, Qt::AlignCenter);
    TpsFin = placeLabel(this, "TpsFin", fin, Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* l : {TpsDebut, TpsEnCours, TpsFin}) {
        l->setFont(designFont("MS Sans Serif", 11, QFont::Bold));
    }
    anchors->addLabel(TpsDebut, AnchorLayout::Left, debut);
    anchors->addLabel(TpsEnCours, AnchorLayout::Centre, enCours);
    anchors->addLabel(TpsFin, AnchorLayout::Right, fin);

    BarPosition = new Gauge(this);
    BarPosition->setObjectName("BarPosition");
    BarPosition->setGeometry(twips(240, 3885, 4695, 270));
    BarPosition->hide();
}

void FrmMain::createDevice(const Options& options)
{
    // The device has no visible presence; it is a child object, destroyed with the window.
    MMC = new Mmc(options.device, this);
    MMC->setObjectName("MMC");
    connect(MMC, &Mmc::StatusReport, this, &FrmMain::MMC_StatusReport);
    // The device holds its audio output only while the jukebox runs. Told as Start begins, it
    // opens the output while the scan runs.
    connect(&m_transport, &Transport::stateChanged, MMC, [this](Transport::State state) {
        MMC->setOutputWanted(state != Transport::State::Idle);
    });
}

void FrmMain::createClock()
{
    TimerHorloge = new QTimer(this);
    TimerHorloge->setObjectName("TimerHorloge");
    TimerHorloge->setInterval(1000);
    TimerHorloge->setTimerType(Qt::PreciseTimer);
    connect(TimerHorloge, &QTimer::timeout, this, &FrmMain::TimerHorloge_Timer);
    // A tick that comes well after the second (the system's time was set, or it slept)
    // puts the clock back on the second.
    connect(TimerHorloge, &QTimer::timeout, this, [this] {
        if (QTime::currentTime().msec() >= 100) {
            startClockOnTheSecond();
        }
    });
    // The label changes with the wall clock's second: the timer starts afresh on the next one
    // (so it runs, 1000 ms apart, from the window's creation, but ticks on the second).
    m_nextSecond = new QTimer(this);
    m_nextSecond->setSingleShot(true);
    m_nextSecond->setTimerType(Qt::PreciseTimer);
    connect(m_nextSecond, &QTimer::timeout, this, [this] {
        TimerHorloge->start();
        TimerHorloge_Timer();
    });
    TimerHorloge->start();
    startClockOnTheSecond();
}

void FrmMain::startClockOnTheSecond()
{
    m_nextSecond->start(MsecsToNextSecond(QTime::currentTime()));
}

void FrmMain::setStackingAndTabOrder()
{
    // Bottom to top: the labels on the window's surface, then the bar and the lists, then
    // the buttons; of two overlapping buttons the right one lies over its left neighbour.
    // "Quit" thus covers the bottom row of LblTemps.
    for (QWidget* w :
         std::initializer_list<QWidget*>{BarPosition, filList, dirList, drvList, Cmd[2], Cmd[0],
                                         Cmd[1], Cmd[4], Cmd[5], Cmd[3]}) {
        w->raise();
    }
    for (QLabel* l : {LblCopyrights, LblName, LblTemps, TpsFin, TpsEnCours, TpsDebut}) {
        l->lower();
    }

    // The labels and the bar take no focus; a disabled button is passed over.
    const std::initializer_list<QWidget*> order = {Cmd[0],  Cmd[1], Cmd[2], drvList, dirList,
                                                   filList, Cmd[3], Cmd[4], Cmd[5]};
    QWidget* previous = nullptr;
    for (QWidget* w : order) {
        if (previous) {
            setTabOrder(previous, w);
        }
        previous = w;
    }
    Cmd[0]->setFocus();
}

void FrmMain::Load()
{
    CenterForm(*this);
    MMC->setTimeFormat(0);
    Random.seedFromClock();
    MCISilence();
}

void FrmMain::PlayMidi(const QByteArray& Fic)
{
    MMC->setFileName(Fic);
    MMC->setCommand("Open");
    MMC->setFrom(0);
    MMC->setCommand("Play");
    AfficheBar();
}

void FrmMain::AfficheBar()
{
    BarPosition->setValue(0);
    TpsDebut->setText("0 %");
    TpsFin->setText("100 %");
    BarPosition->setVisible(true);
}

void FrmMain::MCISilence()
{
    if (MMC->Mode() != Mmc::ModeNotOpen) {
        MMC->setCommand("Close");
    }
}

void FrmMain::Initialise()
{
    // Files given play without the folder's tracks: no scan for them.
    if (!m_given.active())
        playList.Initialise(*dirList);
}

void FrmMain::RandomMidi()
{
    if (m_given.active()) {
        const std::optional<QByteArray> track = m_given.take();
        if (!track) {
            Cmd_Click(Transport::Stop);
            return;
        }
        // A file that fails to open makes the next report move on, as a track of the list does.
        const qsizetype slash = track->lastIndexOf('/');
        dirList->setPath(track->left(slash + 1));
        LblName->setText(browser::displayName(track->mid(slash + 1)));
        PlayMidi(*track);
        return;
    }
    const qint16 a = playList.Choose(Random);
    if (a < 0) {
        stopForNoMusic();
        return;
    }
    if (playList.beganRound()) {
        m_unopenedInRound = 0;
    }
    // The folder path ends in "/"; the folder list takes it as the same folder.
    dirList->setPath(playList.TrackFolders[a]);
    LblName->setText(browser::displayName(playList.TrackNames[a]));
    PlayMidi(playList.TrackFolders[a] + playList.TrackNames[a]);
    // Every track of the round failed to open or had nothing to play: the next rounds would
    // fail the same way, one track per report, re-reading the disk all the while.
    m_chosenPlays = MMC->Mode() == Mmc::ModePlaying;
    if (!m_chosenPlays) {
        stopIfNoneSounds();
        return;
    }
    // The track to follow is drawn now, so that its loudness is measured while this one plays.
    const qint16 next = playList.Reserve(Random);
    if (next >= 0 && next != a) {
        MMC->prepare(playList.TrackPath(next));
    }
}

bool FrmMain::stopIfNoneSounds()
{
    if (++m_unopenedInRound < playList.TrackCount) {
        return false;
    }
    stopForNoMusic();
    return true;
}

void FrmMain::stopForNoMusic()
{
    Cmd_Click(Transport::Stop);
    LblName->setText("No music");
}

void FrmMain::MMC_StatusReport()
{
    const qint32 mode = MMC->Mode();
    if (mode != Mmc::ModePlaying) {
        // A track that the device let go of before it could sound (its instruments cannot be
        // read) counts as one that did not open.
        const bool dropped = mode == Mmc::ModeNotOpen && m_chosenPlays;
        m_chosenPlays = false;
        if (m_transport.AutoNext() != 0) {
            if (dropped && stopIfNoneSounds()) {
                return;
            }
            Cmd_Click(Transport::Next);
        }
        return;
    }
    // The label, then the bar, each from its own readings: the design reads Position and
    // Length afresh for the bar, so both pairs of reads stay, in this order.
    const qint32 position = MMC->Position();
    const qint32 length = MMC->Length();
    TpsEnCours->setText(PercentCaption(position, length, QLocale()));
    const qint32 barLength = MMC->Length();
    const qint32 barPosition = MMC->Position();
    BarPosition->setValue(BarValue(barPosition, barLength));
}

void FrmMain::pressCmd(qint16 index)
{
    // The list keeps the window's focus while the window is inactive, as when the media keys
    // are used from another window; its highlight then still waits to be opened.
    if (focusWidget() == dirList) {
        dirList->openHighlighted();
    }
    // Start and Stop take the focus as under the mouse, so that it is handed on as after a
    // click: to "Stop" after Start, to "Start" after Stop. Next and Quit leave it where it is.
    QPushButton* button = Cmd[index];
    if ((index == Transport::Start || index == Transport::Stop) && button->isEnabled()) {
        button->setFocus(Qt::OtherFocusReason);
    }
    Cmd_Click(index);
}

void FrmMain::playFiles(const std::vector<QByteArray>& files, const QString& source)
{
    if (files.empty())
        return;
    if (m_transport.running() && m_given.append(files, source))
        return;
    m_given.start(files, source);
    pressCmd(m_transport.running() ? Transport::Next : Transport::Start);
}

void FrmMain::open(const Opening& opening, const QString& source)
{
    for (const QString& problem : opening.problems)
        qCWarning(lcFile, "%s", qPrintable(problem));
    if (!opening.folders.empty())
        dirList->setPath(opening.folders.front());
    playFiles(opening.files, source);
}

void FrmMain::dragEnterEvent(QDragEnterEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); }))
        event->acceptProposedAction();
}

void FrmMain::dropEvent(QDropEvent* event)
{
    QList<QByteArray> paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (const QByteArray path = localPathOfUrl(QString::fromUtf8(url.toEncoded()));
            !path.isEmpty())
            paths << path;
    }
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    // Each drop is a request of its own: its files replace those given before.
    open(Opening::of(paths, QByteArrayLiteral("/")));
}

void FrmMain::showTransportState(Transport::State state)
{
    //             Start     Stop, >|, >>, |<   Quit
    // Idle        enabled   disabled           enabled
    // Starting    disabled  disabled           enabled (Start's scan runs)
    // Running     disabled  enabled            enabled
    // "Start" is disabled before the other four change and enabled after them.
    const bool start = state == Transport::State::Idle;
    const bool others = state == Transport::State::Running;
    if (!start) {
        setCmdEnabled(Transport::Start, false);
    }
    for (qint16 i : {Transport::Stop, Transport::Next, Transport::Forward, Transport::Restart}) {
        setCmdEnabled(i, others);
    }
    if (start) {
        setCmdEnabled(Transport::Start, true);
    }
    setCmdEnabled(Transport::Quit, true);
}

void FrmMain::setCmdEnabled(qint16 index, bool enabled)
{
    QPushButton* button = Cmd[index];
    // Qt hands the focus of a button being disabled to the next one in the tab order, which
    // is "Quit" while Stop and Start are off: Space would then end the program. The focus
    // goes instead to the button that the action enables, "Stop" after Start (once its scan
    // is done) and "Start" after Stop, so Space starts and stops the jukebox.
    if (!enabled && focusWidget() == button) {
        m_focusHeir = index == Transport::Start ? Transport::Stop : Transport::Start;
    }
    button->setEnabled(enabled);
    if (enabled && index == m_focusHeir) {
        m_focusHeir = -1;
        button->setFocus(Qt::OtherFocusReason);
    }
}

void FrmMain::endProgram()
{
    // Nothing runs after Quit: the window goes, and the application leaves its loop.
    MMC->blockSignals(true);
    TimerHorloge->stop();
    m_nextSecond->stop();
    hide();
    Q_EMIT programEnded();
}

void FrmMain::TimerHorloge_Timer()
{
    LblTemps->setText(ClockText(QTime::currentTime(), QLocale::system()));
}

void FrmMain::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), m_background);
}
