#include "displayguard.h"
#include "frmmain.h"
#include "lyricswindow.h"
#include "mediacontrols.h"
#include "platform.h"
#include "trackwords.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>

#include <cstdio>
#include <cstdlib>

namespace {

bool unset(const char* name)
{
    const char* value = std::getenv(name);
    return !value || !*value;
}

} // namespace

int main(int argc, char** argv)
{
    // X11 through XWayland on a Wayland desktop, unless the user chose a platform.
    const PlatformChoice platform = ApplyPlatformChoice(argc, argv);

    // Without a display Qt would abort with a long message; say what to do instead.
    if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
        std::fputs("quavorin: no display (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "run it under a virtual display: xvfb-run -a quavorin\n",
                   stderr);
        return 1;
    }

    // A display that is named but does not answer: one line and status 1 as well.
    DisplayGuard guard;
    QApplication app(argc, argv);
    guard.opened();
    PlatformChosen(platform);
    QApplication::setApplicationName("Quavorin");
    QApplication::setApplicationDisplayName("Quavorin");
    QApplication::setWindowIcon(QIcon(":/quavorin.png"));
    // The desktop matches the window to its launcher and icon by this name.
    QGuiApplication::setDesktopFileName(MediaControls::DesktopEntry);

    // Closing the window ends the program; the device goes with the window.
    FrmMain frm;
    QObject::connect(&frm, &FrmMain::programEnded, &app, &QCoreApplication::quit);
    frm.Load();
    frm.show();
    // The words of the track playing, in a window of their own and on the desktop.
    TrackWords words(*frm.MMC);
    QSettings settings;
    LyricsWindow lyrics(frm, words, &settings);
    lyrics.restore();
    // The media keys and the desktop's media controls, when there is a session bus.
    MediaControls mediaControls(frm, QDBusConnection::sessionBus());
    mediaControls.setWords(&words);
    return app.exec();
}
