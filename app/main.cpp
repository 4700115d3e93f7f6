#include "commandline.h"
#include "displayguard.h"
#include "frmmain.h"
#include "handover.h"
#include "logging.h"
#include "lyricswindow.h"
#include "mediacontrols.h"
#include "platform.h"
#include "singermemory.h"
#include "trackwords.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

bool unset(const char* name)
{
    const char* value = std::getenv(name);
    return !value || !*value;
}

// Says what the hand-over left to say; true when the running jukebox took over.
bool handedOver(const HandOver& h)
{
    std::fputs(qPrintable(h.refused), stderr);
    if (h.outcome == HandOver::Outcome::None)
        return false;
    if (h.outcome == HandOver::Outcome::Failed) {
        std::fprintf(stderr,
                     "quavorin: the running Quavorin does not answer (%s); starting another\n",
                     qPrintable(h.why));
        return false;
    }
    if (!h.why.isEmpty())
        std::fprintf(stderr, "quavorin: the running Quavorin stopped answering: %s\n",
                     qPrintable(h.why));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const CommandLine commandLine = CommandLine::parse(argc, argv);
    if (commandLine.outcome != CommandLine::Outcome::Run) {
        const bool failed = commandLine.outcome == CommandLine::Outcome::Fail;
        std::fputs(commandLine.text.constData(), failed ? stderr : stdout);
        return failed ? 2 : 0;
    }
    // Paths that cannot be played, beside others that can.
    std::fputs(commandLine.warnings.constData(), stderr);
    QString warning;
    const QString settingsPath = usableSettingsFile(&warning);
    if (!warning.isEmpty())
        std::fprintf(stderr, "quavorin: %s\n", qPrintable(warning));
    warning.clear();
    FrmMainOptions options;
    options.device.soundFont = commandLine.chosenSoundFont(settingsPath, &warning);
    // Even loudness as the command line asks for this run, else as last chosen in the menu.
    options.device.evenLoudness = commandLine.evenLoudness.value_or(
        settingsPath.isEmpty()
            ? true
            : QSettings(settingsPath, QSettings::IniFormat).value(EvenLoudnessKey, true).toBool());
    if (!warning.isEmpty())
        std::fprintf(stderr, "quavorin: %s\n", qPrintable(warning));
    // FOLDER becomes the working folder, which the three lists show at start.
    if (!commandLine.folder.isEmpty() && ::chdir(commandLine.folder.constData()) != 0) {
        std::fprintf(stderr, "quavorin: cannot enter the folder %s: %s\n",
                     qPrintable(printablePath(commandLine.folder)), std::strerror(errno));
        return 2;
    }

    // X11 through XWayland on a Wayland desktop, unless the user chose a platform.
    const PlatformChoice platform = ApplyPlatformChoice(argc, argv);

    // Without a display Qt would abort with a long message; say what to do instead. A jukebox
    // that runs on the session bus can still be handed the files.
    if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
        {
            QCoreApplication core(argc, argv);
            if (handedOver(HandOver::to(QDBusConnection::sessionBus(), commandLine,
                                        HandOver::Name::Leave)))
                return 0;
        }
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
    // One jukebox per session: the start that takes the player's name is the jukebox, another
    // hands over to it and ends. Until the event loop runs QtDBus delivers no call to this
    // program, so a call made as soon as the name is taken waits for the media controls below:
    // nothing may run the event loop before they are on the bus.
    if (handedOver(HandOver::to(QDBusConnection::sessionBus(), commandLine)))
        return 0;
    QApplication::setApplicationName("Quavorin");
    QApplication::setApplicationDisplayName("Quavorin");
    QApplication::setWindowIcon(QIcon(":/quavorin.png"));
    // The desktop matches the window to its launcher and icon by this name.
    QGuiApplication::setDesktopFileName(MediaControls::DesktopEntry);

    // Closing the window ends the program; the device goes with the window.
    FrmMain frm(options);
    QObject::connect(&frm, &FrmMain::programEnded, &app, &QCoreApplication::quit);
    frm.Load();
    frm.show();
    // The words of the track playing, in a window of their own and on the desktop.
    TrackWords words(*frm.MMC);
    // One settings file for the whole program: ~/.config/quavorin/quavorin.conf, unless
    // something that is no file is in its place.
    std::optional<QSettings> settings;
    if (!settingsPath.isEmpty())
        settings.emplace(settingsPath, QSettings::IniFormat);
    if (settings)
        frm.MMC->setVolume(settings->value(VolumeKey, 1.0).toDouble());
    LyricsWindow lyrics(frm, words, settings ? &*settings : nullptr);
    SingerMemory singer(*frm.MMC, settings ? &*settings : nullptr);
    lyrics.restore();
    // The media keys and the desktop's media controls, when there is a session bus.
    MediaControls mediaControls(frm, QDBusConnection::sessionBus());
    mediaControls.setSettings(settings ? &*settings : nullptr);
    mediaControls.setWords(&words);
    mediaControls.addKeys(&frm);
    mediaControls.addKeys(&lyrics);
    // The files given play at once.
    frm.playFiles(commandLine.files);
    return app.exec();
}
