// Which of Qt's platforms the program asks for, from the variables a session sets.
#include "platform.h"

#include <QTest>

#include <array>

// Qt Test pairs the slots by name: choice() runs once for each row that choice_data() adds, and
// its QFETCH names and types must match the columns.
class TstPlatform : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void choice_data();
    void choice();
};

void TstPlatform::choice_data()
{
    QTest::addColumn<QByteArray>("qpaPlatform");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("platform"); // empty: left to Qt
    QTest::addColumn<QString>("why");         // how the reason begins

    // The variables in the order QT_QPA_PLATFORM, WAYLAND_DISPLAY, DISPLAY, XDG_SESSION_TYPE;
    // "" is unset.
    const auto row = [](const char* name, std::array<const char*, 4> variables,
                        const QByteArrayList& arguments, const char* platform, const char* why) {
        // Values fill the columns in the order they were added, so this order must follow the
        // addColumn calls. The program name goes in front, as in argv, so a row lists only what
        // comes after it.
        QTest::newRow(name) << QByteArray(variables[0]) << QByteArray(variables[1])
                            << QByteArray(variables[2]) << QByteArray(variables[3])
                            << (QByteArrayList{"quavorin"} + arguments) << QByteArray(platform)
                            << QString(why);
    };
    const char* xwayland = "Wayland session with XWayland on :0";
    row("Wayland session with XWayland", {"", "wayland-0", ":0", "wayland"}, {}, "xcb;wayland",
        xwayland);
    row("Wayland display and XWayland, no session type", {"", "wayland-0", ":0", ""}, {},
        "xcb;wayland", xwayland);
    // Qt would connect to wayland-0 by itself here.
    row("Wayland session type and XWayland, no Wayland display", {"", "", ":0", "wayland"}, {},
        "xcb;wayland", xwayland);
    // The bare word platform, without a dash, must not be taken for the option.
    row("other arguments", {"", "wayland-0", ":0", "wayland"}, {"-style", "fusion", "platform"},
        "xcb;wayland", xwayland);
    // An explicit choice expects an empty platform, since Qt reads QT_QPA_PLATFORM itself.
    row("Wayland asked for", {"wayland", "wayland-0", ":0", "wayland"}, {}, "",
        "set by QT_QPA_PLATFORM");
    row("X11 asked for", {"xcb", "wayland-0", ":0", "wayland"}, {}, "", "set by QT_QPA_PLATFORM");
    row("offscreen asked for", {"offscreen", "", "", ""}, {}, "", "set by QT_QPA_PLATFORM");
    row("-platform", {"", "wayland-0", ":0", "wayland"}, {"-platform", "wayland"}, "",
        "set by -platform");
    row("--platform", {"", "wayland-0", ":0", "wayland"}, {"--platform", "wayland"}, "",
        "set by -platform");
    // Both are given here, and the reason must name the option, not the variable.
    row("-platform wins over QT_QPA_PLATFORM", {"xcb", "wayland-0", ":0", "wayland"},
        {"-platform", "wayland"}, "", "set by -platform");
    // With no value after it the option counts for nothing, so the plain XWayland result is
    // expected.
    row("-platform without a name", {"", "wayland-0", ":0", "wayland"}, {"-platform"},
        "xcb;wayland", xwayland);
    // The first row with DISPLAY emptied: xcb would have no X server to reach.
    row("Wayland without XWayland", {"", "wayland-0", "", "wayland"}, {}, "",
        "Wayland session without XWayland");
    row("X11 session", {"", "", ":1", "x11"}, {}, "", "X11 display :1");
    row("X11 display, no session type", {"", "", ":1", ""}, {}, "", "X11 display :1");
    row("no display", {"", "", "", "tty"}, {}, "", "no display");
}

void TstPlatform::choice()
{
    QFETCH(QByteArray, qpaPlatform);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, sessionType);
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, platform);
    QFETCH(QString, why);

    const PlatformChoice choice =
        ChoosePlatform({qpaPlatform, waylandDisplay, display, sessionType, arguments});
    QCOMPARE(choice.platform, platform);
    // Only the beginning is compared, so a reason may go on after the expected text.
    QVERIFY2(choice.why.startsWith(why), qPrintable(choice.why));
}

// No GUI application is created, so the test itself needs no display.
QTEST_GUILESS_MAIN(TstPlatform)
#include "tst_platform.moc"
