#include "lyricswindow.h"

#include "accessibility.h"
#include "commandline.h"
#include "frmmain.h"
#include "lyrics.h"
#include "lyricsview.h"
#include "trackwords.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString OpenKey = QStringLiteral("lyrics/open");
const QString GeometryKey = QStringLiteral("lyrics/geometry");
const QKeySequence ToggleKey(Qt::CTRL | Qt::Key_L);
const QString Title = QStringLiteral("Lyrics");
const QString PausedTitle = QStringLiteral("Lyrics \u2014 Paused");

} // namespace

LyricsWindow::LyricsWindow(FrmMain& frm, TrackWords& words, QSettings* settings)
    : QWidget(nullptr, Qt::Window), m_frm(frm), m_words(words), m_settings(settings)
{
    m_evenLoudness = new QAction(QStringLiteral("Even loudness"), this);
    m_evenLoudness->setCheckable(true);
    m_evenLoudness->setChecked(m_frm.MMC->evenLoudness());
    connect(m_evenLoudness, &QAction::toggled, this, [this](bool on) {
        m_frm.MMC->setEvenLoudness(on);
        if (m_settings)
            m_settings->setValue(EvenLoudnessKey, on);
    });
    addAction(m_evenLoudness);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    setObjectName(QStringLiteral("Lyrics"));
    setWindowTitle(Title);
    // Closing this window is never the end of the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(360, 420);
    m_view = new LyricsView(this);
    makeAccessible(*m_view);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->setFocus(); // the words take the keys as soon as the window is active

    m_due.setSingleShot(true);
    m_due.setTimerType(Qt::PreciseTimer);
    connect(&m_due, &QTimer::timeout, this, &LyricsWindow::follow);
    connect(&words, &TrackWords::changed, this, [this] {
        if (isVisible())
            showWords();
    });

    // The main window only gains a shortcut and a context menu; nothing in it moves.
    m_shortcut = new QShortcut(ToggleKey, &frm);
    connect(m_shortcut, &QShortcut::activated, this, &LyricsWindow::toggle);
    auto* own = new QShortcut(ToggleKey, this);
    connect(own, &QShortcut::activated, this, &LyricsWindow::toggle);
    auto* escape = new QShortcut(Qt::Key_Escape, this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    frm.installEventFilter(this);

    connect(&frm.transport(), &Transport::pausedChanged, this, &LyricsWindow::showPaused);
    showPaused(frm.transport().paused());
}

LyricsWindow::~LyricsWindow()
{
    delete m_shortcut;
    m_frm.removeEventFilter(this);
    if (isVisible())
        save(true);
}

void LyricsWindow::restore()
{
    if (!m_settings)
        return;
    restoreGeometry(m_settings->value(GeometryKey).toByteArray());
    if (m_settings->value(OpenKey, false).toBool()) {
        // The main window stays the active one, its focus on "Start"; opened later by the
        // user, this window is activated as any new window is.
        setAttribute(Qt::WA_ShowWithoutActivating);
        show();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
}

void LyricsWindow::toggle()
{
    if (isVisible()) {
        close();
        return;
    }
    show();
    raise();
    save(true);
}

void LyricsWindow::save(bool open)
{
    if (!m_settings)
        return;
    m_settings->setValue(OpenKey, open);
    m_settings->setValue(GeometryKey, saveGeometry());
}

void LyricsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    showWords();
    m_reports = connect(m_frm.MMC, &Mmc::StatusReport, this, &LyricsWindow::follow);
}

void LyricsWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return; // minimised: it goes on as before
    disconnect(m_reports);
    m_due.stop();
}

void LyricsWindow::closeEvent(QCloseEvent* event)
{
    save(false);
    event->accept();
    // Closed from here, the main window has the focus again where it was.
    if (isActiveWindow() && m_frm.isVisible())
        m_frm.activateWindow();
}

bool LyricsWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != &m_frm)
        return false;
    if (event->type() == QEvent::ContextMenu) {
        // Only the background: the mosaic and the labels painted on it.
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        QWidget* under = m_frm.childAt(menuEvent->pos());
        if (under && !qobject_cast<QLabel*>(under))
            return false;
        QMenu menu(&m_frm);
        QAction* show = menu.addAction(QStringLiteral("Show lyrics"));
        show->setCheckable(true);
        show->setChecked(isVisible());
        show->setShortcut(ToggleKey);
        connect(show, &QAction::triggered, this, &LyricsWindow::toggle);
        menu.addAction(m_evenLoudness);
        menu.exec(menuEvent->globalPos());
        return true;
    }
    // The main window closes (or Quit hides it): this one goes with it, and opens again with
    // the next run if it was open.
    if ((event->type() == QEvent::Close ||
         (event->type() == QEvent::Hide && !event->spontaneous())) &&
        isVisible()) {
        save(true);
        hide();
    }
    return false;
}

void LyricsWindow::showWords()
{
    m_view->setLyrics(m_words.current());
    follow();
}

void LyricsWindow::showPaused(bool paused)
{
    setWindowTitle(paused ? PausedTitle : Title);
    m_view->setPaused(paused);
    if (!paused)
        follow();
}

void LyricsWindow::follow()
{
    const Lyrics* lyrics = m_view->lyrics();
    if (!isVisible() || !lyrics || lyrics->isEmpty() || m_frm.MMC->Mode() == Mmc::ModeNotOpen)
        return; // after Stop the last words stay as they were
    const int64_t heard = int64_t(m_frm.MMC->Position()) - m_frm.MMC->outputLatencyMs();
    const int sung = lyrics->syllableAt(heard);
    m_view->setSung(sung);
    // Held by a pause, the position does not move: nothing to look at until it ends.
    if (m_frm.MMC->Mode() != Mmc::ModePlaying || m_frm.transport().paused()) {
        m_due.stop();
        return;
    }
    // Look again when the next syllable is due, or a little later to catch a jump.
    int wait = ResyncMs;
    const auto& syllables = lyrics->syllables();
    if (size_t(sung + 1) < syllables.size()) {
        const int64_t due = syllables[size_t(sung + 1)].ms - heard;
        wait = int(due > SettleMs + FineMs ? std::min<int64_t>(due - SettleMs, ResyncMs) : FineMs);
    }
    m_due.start(wait);
}
