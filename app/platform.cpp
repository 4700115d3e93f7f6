#include "platform.h"

#include "logging.h"

#include <QGuiApplication>

namespace {

// As Qt reads its own option: "-platform" or "--platform", then the name.
bool hasPlatformOption(const QByteArrayList& arguments)
{
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-platform" || arguments[i] == "--platform")
            return true;
    }
    return false;
}

bool isWaylandSession(const PlatformVariables& v)
{
    // Qt 6 tries Wayland first on either sign.
    return !v.waylandDisplay.isEmpty() || v.sessionType == "wayland";
}

QString text(const QByteArray& value)
{
    return QString::fromLocal8Bit(value);
}

} // namespace

PlatformVariables PlatformVariables::fromProcess(int argc, char** argv)
{
    PlatformVariables v{qgetenv("QT_QPA_PLATFORM"),
                        qgetenv("WAYLAND_DISPLAY"),
                        qgetenv("DISPLAY"),
                        qgetenv("XDG_SESSION_TYPE"),
                        {}};
    for (int i = 0; i < argc; ++i)
        v.arguments << argv[i];
    return v;
}

PlatformChoice ChoosePlatform(const PlatformVariables& v)
{
    if (hasPlatformOption(v.arguments))
        return {{}, QStringLiteral("set by -platform"), {}};
    if (!v.qpaPlatform.isEmpty())
        return {{}, QStringLiteral("set by QT_QPA_PLATFORM"), {}};
    if (isWaylandSession(v) && !v.display.isEmpty()) {
        // Wayland stays second, for an XWayland that does not answer.
        return {
            "xcb;wayland",
            QStringLiteral("Wayland session with XWayland on %1, where the window is centred "
                           "and framed by the desktop; QT_QPA_PLATFORM=wayland for native "
                           "Wayland")
                .arg(text(v.display)),
            QStringLiteral("Wayland session; XWayland on %1 does not answer").arg(text(v.display))};
    }
    if (isWaylandSession(v))
        return {{}, QStringLiteral("Wayland session without XWayland (DISPLAY unset)"), {}};
    if (!v.display.isEmpty())
        return {{}, QStringLiteral("X11 display %1").arg(text(v.display)), {}};
    return {{}, QStringLiteral("no display"), {}};
}

PlatformChoice ApplyPlatformChoice(int argc, char** argv)
{
    PlatformChoice choice = ChoosePlatform(PlatformVariables::fromProcess(argc, argv));
    if (!choice.platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", choice.platform);
    return choice;
}

void PlatformChosen(const PlatformChoice& choice)
{
    const QString inUse = QGuiApplication::platformName();
    bool fellBack = false;
    // The variable stays set: Qt's threads are running by now, and changing the environment
    // under them is a race; the program starts no other process that could inherit it.
    if (!choice.platform.isEmpty())
        fellBack = choice.platform.split(';').constFirst() != inUse.toLatin1();
    qCDebug(lcDesktop).noquote() << "platform" << inUse + ':'
                                 << (fellBack ? choice.whyFallback : choice.why);
}
