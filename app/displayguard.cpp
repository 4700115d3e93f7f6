/*
 * Holds Qt's messages in a list while the guard's handler is installed, and turns a fatal one into
 * a single line on standard error and exit status 1. opened(), called directly or by the
 * destructor, puts the former handler back and replays the list through it in order. The list and
 * the former handler are file-wide, so two guards must not overlap.
 */
#include "displayguard.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct HeldMessage
{
    QtMsgType type;
    // Copies, since the pointers in Qt's context need not outlive the handler's call.
    QByteArray category, file, function;
    int line;
    QString text;
};

std::vector<HeldMessage> held;
QtMessageHandler previous = nullptr;

// The displays that Qt's platform plugins tried and could not reach, from their messages.
QString unanswered()
{
    QStringList displays;
    for (const HeldMessage& m : held) {
        // "could not connect to display :0" yields "display :0".
        const QString xcb = QStringLiteral("could not connect to display");
        if (m.category == "qt.qpa.xcb" && m.text.startsWith(xcb)) {
            // Empty when DISPLAY is unset: X was only the fallback then.
            const QString name = m.text.mid(xcb.size()).trimmed();
            if (!name.isEmpty())
                displays << QStringLiteral("display ") + name;
        } else if (m.text.startsWith(QLatin1String("Failed to create wl_display"))) {
            const QString name =
                qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
            displays << QStringLiteral("the Wayland display ") + name;
        }
    }
    return displays.join(QLatin1String(" or "));
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        held.push_back(
            {type, context.category, context.file, context.function, context.line, text});
        return;
    }
    // Qt is about to abort: say why in one line instead, and end as the no-display case does.
    QString line = unanswered();
    if (!line.isEmpty()) {
        line = QStringLiteral("cannot connect to ") + line;
    } else {
        QString why = text.section(QLatin1Char('\n'), 0, 0);
        for (const HeldMessage& m : held) {
            if (m.category.startsWith("qt.qpa")) {
                why = m.text;
                break;
            }
        }
        line = QStringLiteral("cannot open a window: ") + why;
    }
    std::fprintf(stderr, "quavorin: %s\n", qPrintable(line));
    // _Exit runs no destructors or exit handlers and need not flush stdio, so pending standard
    // output is written out first.
    std::fflush(stdout);
    std::_Exit(1);
}

} // namespace

DisplayGuard::DisplayGuard()
{
    previous = qInstallMessageHandler(holdMessage);
}

DisplayGuard::~DisplayGuard()
{
    opened();
}

void DisplayGuard::opened()
{
    if (m_open)
        return;
    m_open = true;
    // Restored before the replay: a message logged during it would otherwise be appended to the
    // list being walked.
    qInstallMessageHandler(previous);
    for (const HeldMessage& m : held) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(),
                                         m.category.constData());
        previous(m.type, context, m.text);
    }
    held.clear();
}
