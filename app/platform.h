#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// What decides which of Qt's platforms the program runs on: the session's variables, and
// Qt's own -platform option, which wins over QT_QPA_PLATFORM.
struct PlatformVariables
{
    QByteArray qpaPlatform;    // QT_QPA_PLATFORM: the user's own choice, when not empty
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
    QByteArray display;        // DISPLAY: an X server, XWayland in a Wayland session
    QByteArray sessionType;    // XDG_SESSION_TYPE
    QByteArrayList arguments;  // the command line: "-platform NAME" is the user's choice too

    static PlatformVariables fromProcess(int argc, char** argv);
};

struct PlatformChoice
{
    // What QT_QPA_PLATFORM is set to for this process; empty: Qt chooses as it would.
    QByteArray platform;
    QString why;
    // Why, when Qt fell back to the next platform of the list.
    QString whyFallback;
};

// In a Wayland session with XWayland, X11 through XWayland: a Wayland client cannot place its
// window, and on compositors without server-side decorations Qt would draw a title bar of its
// own. Native Wayland when the user asks for it, or when no X display is there. A platform
// the user set is never overridden.
PlatformChoice ChoosePlatform(const PlatformVariables& variables);

// Makes the choice for this process; call before the QApplication exists.
PlatformChoice ApplyPlatformChoice(int argc, char** argv);

// Once the QApplication exists: says in one debug line of quavorin.desktop which platform is
// in use and why.
void PlatformChosen(const PlatformChoice& choice);
