#pragma once

#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

#include <memory>

class FrmMain;
class LyricsView;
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
// The highlight follows what is heard: the device's position less its output's latency. It
// is read again when the next syllable is due (and at each status report), so nothing counts
// time of its own. Closed, the window does nothing at all.
class LyricsWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ResyncMs = 100; // the longest wait between two looks at the device
    // The device's position moves on a period of the audio output at a time (about 12 ms), so
    // a wait for the whole distance to the next syllable can oversleep the step that reaches
    // it: the last SettleMs before it are looked at every FineMs instead.
    static constexpr int SettleMs = 12;
    static constexpr int FineMs = 2;

    // `settings` (may be null) keeps whether the window was open, its size and its place.
    LyricsWindow(FrmMain& frm, TrackWords& words, QSettings* settings = nullptr);
    ~LyricsWindow() override;

    // Opens the window again if it was open when the program last ended.
    void restore();
    void toggle();

    LyricsView* view() const { return m_view; }
    // "Even loudness", in this window's context menu and the main window's: the device's
    // choice, kept in the settings.
    QAction* evenLoudnessAction() const { return m_evenLoudness; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void showWords();
    void showPaused(bool paused);
    void save(bool open);

    FrmMain& m_frm;
    TrackWords& m_words;
    QSettings* m_settings;
    LyricsView* m_view = nullptr;
    QAction* m_evenLoudness = nullptr;
    QPointer<QShortcut> m_shortcut; // on the main window
    QTimer m_due;
    QMetaObject::Connection m_reports;
};
