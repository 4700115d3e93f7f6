// Which of Qt's platforms the program asks for, from the variables a session sets.
#include "platform.h"

#include <QTest>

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
    QTest::addColumn<QByteArray>("platform"); // empty: left to Qt
    QTest::addColumn<QString>("why");

    const QString xwayland = "Wayland session with XWayland on :0";
    QTest::newRow("Wayland session with XWayland")
        << QByteArray() << QByteArray("wayland-0") << QByteArray(":0") << QByteArray("wayland")
        << QByteArray("xcb;wayland") << xwayland;
    QTest::newRow("Wayland display and XWayland, no session type")
        << QByteArray() << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
        << QByteArray("xcb;wayland") << xwayland;
    // Qt would connect to wayland-0 on its own here.
    QTest::newRow("Wayland session type and XWayland, no Wayland display")
        << QByteArray() << QByteArray() << QByteArray(":0") << QByteArray("wayland")
        << QByteArray("xcb;wayland") << xwayland;
    QTest::newRow("an empty QT_QPA_PLATFORM is no choice")
        << QByteArray("") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray("wayland")
        << QByteArray("xcb;wayland") << xwayland;
    QTest::newRow("Wayland asked for")
        << QByteArray("wayland") << QByteArray("wayland-0") << QByteArray(":0")
        << QByteArray("wayland") << QByteArray() << "set by QT_QPA_PLATFORM";
    QTest::newRow("X11 asked for")
        << QByteArray("xcb") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray("wayland")
        << QByteArray() << "set by QT_QPA_PLATFORM";
    QTest::newRow("offscreen asked for")
        << QByteArray("offscreen") << QByteArray() << QByteArray() << QByteArray() << QByteArray()
        << "set by QT_QPA_PLATFORM";
    QTest::newRow("Wayland without XWayland")
        << QByteArray() << QByteArray("wayland-0") << QByteArray() << QByteArray("wayland")
        << QByteArray() << "Wayland session without XWayland";
    QTest::newRow("X11 session") << QByteArray() << QByteArray() << QByteArray(":1")
                                 << QByteArray("x11") << QByteArray() << "X11 display :1";
    QTest::newRow("X11 display, no session type")
        << QByteArray() << QByteArray() << QByteArray(":1") << QByteArray() << QByteArray()
        << "X11 display :1";
    QTest::newRow("no display") << QByteArray() << QByteArray() << QByteArray() << QByteArray("tty")
                                << QByteArray() << "no display";
}

void TstPlatform::choice()
{
    QFETCH(QByteArray, qpaPlatform);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, sessionType);
    QFETCH(QByteArray, platform);
    QFETCH(QString, why);

    const PlatformChoice choice =
        ChoosePlatform({qpaPlatform, waylandDisplay, display, sessionType});
    QCOMPARE(choice.platform, platform);
    QVERIFY2(choice.why.startsWith(why), qPrintable(choice.why));
}

QTEST_GUILESS_MAIN(TstPlatform)
#include "tst_platform.moc"
