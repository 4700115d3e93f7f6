#include "lyricswindow.h"

#include "accessibility.h"
#include "commandline.h"
#include "frmmain.h"
#include "lyrics.h"
#include "lyricsview.h"
#include "singercontrols.h"
#include "trackwords.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

const QString OpenKey = QStringLiteral("lyrics/open");
const QString GeometryKey = QStringLiteral("lyrics/geometry");
const QString SizeKey = QStringLiteral("lyrics/textSize");
const QString AheadKey = QStringLiteral("lyrics/linesAhead");
const QString ThemeKey = QStringLiteral("lyrics/theme");
const QString FullScreenKey = QStringLiteral("lyrics/fullScreen");
const QString LightTheme = QStringLiteral("light");
const QString DarkTheme = QStringLiteral("dark");
const QKeySequence ToggleKey(Qt::CTRL | Qt::Key_L);
const QString Title = QStringLiteral("Lyrics");
const QString PausedTitle = QStringLiteral("Lyrics \u2014 Paused");

} // namespace

LyricsWindow::LyricsWindow(FrmMain& frm, TrackWords& words, QSettings* settings)
    : QWidget(nullptr, Qt::Window), m_frm(frm), m_words(words), m_settings(settings),
      m_follower([this] { return reading(); })
{
    m_evenLoudness = new QAction(QStringLiteral("Even loudness"), this);
    m_evenLoudness->setCheckable(true);
    m_evenLoudness->setChecked(m_frm.MMC->evenLoudness());
    connect(m_evenLoudness, &QAction::toggled, this, [this](bool on) {
        m_frm.MMC->setEvenLoudness(on);
        if (m_settings)
            m_settings->setValue(EvenLoudnessKey, on);
    });
    setObjectName(QStringLiteral("Lyrics"));
    setWindowTitle(Title);
    // Closing this window is never the end of the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(360, 420);

    connect(&words, &TrackWords::changed, this, [this] {
        if (isVisible())
            showWords();
    });

    // The main window only gains a shortcut and a context menu; nothing in it moves.
    m_shortcut = new QShortcut(ToggleKey, &frm);
    connect(m_shortcut, &QShortcut::activated, this, &LyricsWindow::toggle);
    auto* own = new QShortcut(ToggleKey, this);
    connect(own, &QShortcut::activated, this, &LyricsWindow::toggle);
    // Escape takes a full-screen window back to its place first.
    auto* escape = new QShortcut(Qt::Key_Escape, this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (isFullScreen())
            setFullScreen(false);
        else
            close();
    });
    addChoices();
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

// The context menu's entries, and their keys in the window: the text size, the lines ahead,
// the background and full screen, as the settings last had them.
void LyricsWindow::addChoices()
{
    const auto add = [this](const QString& text, QList<QKeySequence> keys, auto slot) {
        auto* action = new QAction(text, this);
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, this, slot);
        addAction(action); // its keys work anywhere in the window
        return action;
    };
    add(QStringLiteral("Larger text"),
        {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)},
        [this] { view()->zoomIn(); });
    add(QStringLiteral("Smaller text"), {QKeySequence(Qt::CTRL | Qt::Key_Minus)},
        [this] { view()->zoomOut(); });
    add(QStringLiteral("Normal text size"), {QKeySequence(Qt::CTRL | Qt::Key_0)},
        [this] { view()->setScale(LyricsView::MinScale); });

    m_ahead = new QActionGroup(this);
    const QString aheadNames[] = {QStringLiteral("One line ahead"),
                                  QStringLiteral("Two lines ahead"),
                                  QStringLiteral("Three lines ahead")};
    for (int lines = LyricsView::MinAhead; lines <= LyricsView::MaxAhead; ++lines) {
        QAction* a = m_ahead->addAction(aheadNames[lines - LyricsView::MinAhead]);
        a->setCheckable(true);
        a->setData(lines);
        connect(a, &QAction::triggered, this, [this, lines] {
            view()->setLinesAhead(lines);
            setChoice(AheadKey, lines);
        });
    }
    m_themes = new QActionGroup(this);
    const auto addTheme = [this](const QString& name, LyricsView::Theme theme, const QString& key) {
        QAction* a = m_themes->addAction(name);
        a->setCheckable(true);
        a->setData(int(theme));
        connect(a, &QAction::triggered, this, [this, theme, key] {
            view()->setTheme(theme);
            setChoice(ThemeKey, key);
        });
    };
    addTheme(QStringLiteral("Dark background"), LyricsView::Theme::Dark, DarkTheme);
    addTheme(QStringLiteral("Light background"), LyricsView::Theme::Light, LightTheme);
    m_fullScreen = add(QStringLiteral("Full screen"), {QKeySequence(Qt::Key_F11)},
                       [this] { setFullScreen(!isFullScreen()); });
    m_fullScreen->setCheckable(true);
}

// The words and the singer's controls, made when the window first opens: a program whose
// Lyrics window stays closed never holds them.
void LyricsWindow::buildPage()
{
    m_view = new LyricsView(this);
    makeAccessible(*m_view);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view, 1); // the words take the room; the controls keep their height
    layout->addWidget(new SingerControls(*m_frm.MMC, this));
    m_view->setFocus(); // the words take the keys as soon as the window is active
    connect(&m_follower, &WordFollower::heard, m_view, [this](int syllable, qint64 heardMs) {
        m_view->setSung(syllable);
        m_view->setHeard(heardMs); // the count-in before a line after a gap
    });
    m_view->setPaused(m_frm.transport().paused());

    if (m_settings) {
        // What is not a number, or out of range, is left at its default or brought within it.
        bool ok = false;
        const double scale = m_settings->value(SizeKey).toDouble(&ok);
        if (ok)
            m_view->setScale(scale);
        const int lines = m_settings->value(AheadKey).toInt(&ok);
        if (ok)
            m_view->setLinesAhead(lines);
        if (m_settings->value(ThemeKey).toString() == LightTheme)
            m_view->setTheme(LyricsView::Theme::Light);
    }
    connect(m_view, &LyricsView::scaleChanged, this,
            [this](qreal scale) { setChoice(SizeKey, scale); });
    for (QAction* a : m_ahead->actions())
        a->setChecked(a->data().toInt() == m_view->linesAhead());
    for (QAction* a : m_themes->actions())
        a->setChecked(a->data().toInt() == int(m_view->theme()));
}

LyricsView* LyricsWindow::view()
{
    if (!m_view)
        buildPage();
    return m_view;
}

void LyricsWindow::setVisible(bool visible)
{
    // Made before the window shows, so that it opens whole, its focus on the words.
    if (visible && !m_view)
        buildPage();
    QWidget::setVisible(visible);
}

void LyricsWindow::setChoice(const QString& key, const QVariant& value)
{
    if (m_settings)
        m_settings->setValue(key, value);
}

void LyricsWindow::setFullScreen(bool on)
{
    if (on == isFullScreen())
        return;
    if (!isVisible()) {
        setWindowState(windowState() ^ Qt::WindowFullScreen);
        return;
    }
    if (on)
        showFullScreen();
    else
        showNormal();
}

void LyricsWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    // However it changed: by the keys, the menu, or the window manager.
    m_fullScreen->setChecked(isFullScreen());
    setChoice(FullScreenKey, isFullScreen());
}

void LyricsWindow::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const QList<QAction*> own = actions();
    menu.addActions(own.mid(0, 3));
    menu.addSeparator();
    menu.addActions(m_ahead->actions());
    menu.addSeparator();
    menu.addActions(m_themes->actions());
    menu.addSeparator();
    menu.addAction(m_fullScreen);
    menu.addSeparator();
    menu.addAction(m_evenLoudness);
    menu.exec(event->globalPos());
}

void LyricsWindow::restore()
{
    if (!m_settings)
        return;
    restoreGeometry(m_settings->value(GeometryKey).toByteArray());
    const bool full = m_settings->value(FullScreenKey, false).toBool();
    setWindowState(full ? windowState() | Qt::WindowFullScreen
                        : windowState() & ~Qt::WindowFullScreen);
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
    m_reports = connect(m_frm.MMC, &Mmc::StatusReport, &m_follower, &WordFollower::follow);
}

void LyricsWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return; // minimised: it goes on as before
    disconnect(m_reports);
    m_follower.stop();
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
    m_follower.setLyrics(m_words.current());
    m_follower.follow();
}

void LyricsWindow::showPaused(bool paused)
{
    setWindowTitle(paused ? PausedTitle : Title);
    if (m_view)
        m_view->setPaused(paused);
    if (!paused)
        m_follower.follow();
}

std::optional<WordFollower::Reading> LyricsWindow::reading() const
{
    const Mmc& device = *m_frm.MMC;
    if (!isVisible() || device.Mode() == Mmc::ModeNotOpen)
        return std::nullopt;
    // The latency is wall time: at another tempo it holds that much more or less of the song.
    return WordFollower::Reading{device.Position(), device.Position() - device.heardPosition(),
                                 device.Mode() == Mmc::ModePlaying && !m_frm.transport().paused(),
                                 device.tempo()};
}
