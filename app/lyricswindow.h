#pragma once

#include "wordfollower.h"

#include <QPointer>
#include <QShortcut>
#include <QWidget>

#include <optional>

class FrmMain;
class LyricsView;
class QAction;
class QActionGroup;
class QSettings;
class TrackWords;

// The second window, "Lyrics": the words of the track playing, the syllables heard so far in
// a second colour. Ctrl+L on the main window, or "Show lyrics" in the context menu of its
// background, opens and closes it; the main window's look, focus and tab order stay as they
// are. In the window itself Ctrl+L and Escape close it, and the main window has the focus
// again. Opened again at start-up, it comes beside the main window without taking the focus.
// Closing it never ends the program; when the main window closes, it closes too. While the
// track is paused its title and its page say so.
//
// A singer's screen too: Ctrl++, Ctrl+- and Ctrl+0 (and Ctrl+wheel) size the words, F11 puts
// the window on the whole screen and Escape takes it back; its context menu has these and the
// lines ahead and the background. Every choice is kept in the settings.
//
// The highlight follows what is heard, as a WordFollower finds it; the window only draws.
// Closed, the window does nothing at all; until it first opens, it holds neither its words nor
// the singer's controls.
class LyricsWindow : public QWidget
{
    Q_OBJECT
public:
    // `settings` (may be null) keeps whether the window was open, its size and its place, and
    // the choices of its context menu.
    LyricsWindow(FrmMain& frm, TrackWords& words, QSettings* settings = nullptr);
    ~LyricsWindow() override;

    // Opens the window again if it was open when the program last ended.
    void restore();
    void toggle();

    // The words; made on first use, as they are when the window first opens.
    LyricsView* view();
    void setVisible(bool visible) override;
    void setFullScreen(bool on);
    // "Even loudness", in this window's context menu and the main window's: the device's
    // choice, kept in the settings.
    QAction* evenLoudnessAction() const { return m_evenLoudness; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::optional<WordFollower::Reading> reading() const;
    void showWords();
    void showPaused(bool paused);
    void save(bool open);
    void addChoices();
    void buildPage();
    void setChoice(const QString& key, const QVariant& value);

    FrmMain& m_frm;
    TrackWords& m_words;
    QSettings* m_settings;
    LyricsView* m_view = nullptr;
    QAction* m_evenLoudness = nullptr;
    QPointer<QShortcut> m_shortcut; // on the main window
    WordFollower m_follower;
    QAction* m_fullScreen = nullptr;
    QActionGroup* m_ahead = nullptr;
    QActionGroup* m_themes = nullptr;
    QMetaObject::Connection m_reports;
};
