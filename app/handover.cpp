#include "handover.h"

#include "commandline.h"
#include "mediacontrols.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

namespace {

// Long enough for a jukebox busy with a large scan; a jukebox that hangs is not waited for.
constexpr int AnswerMs = 10000;

QDBusMessage call(const QDBusConnection& bus, const char* interface, const char* method,
                  const QVariantList& arguments = {})
{
    QDBusMessage m =
        QDBusMessage::createMethodCall(QString::fromLatin1(MediaControls::ServiceName),
                                       QString::fromLatin1(MediaControls::ObjectPath),
                                       QString::fromLatin1(interface), QString::fromLatin1(method));
    m.setArguments(arguments);
    return bus.call(m, QDBus::Block, AnswerMs);
}

} // namespace

HandOver HandOver::to(const QDBusConnection& bus, const CommandLine& commandLine)
{
    HandOver h;
    const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names || !names->isServiceRegistered(QString::fromLatin1(MediaControls::ServiceName)))
        return h;

    QStringList uris;
    if (!commandLine.folder.isEmpty())
        uris << MediaControls::fileUrl(commandLine.folder);
    for (const QByteArray& file : commandLine.files)
        uris << MediaControls::fileUrl(file);
    if (uris.isEmpty()) {
        const QDBusMessage reply = call(bus, "org.mpris.MediaPlayer2", "Raise");
        h.outcome = reply.type() == QDBusMessage::ErrorMessage ? Outcome::Failed : Outcome::Done;
        h.why = reply.errorMessage();
        return h;
    }
    // In order: the running one plays the first at once and adds the others after it.
    bool taken = false;
    for (const QString& uri : uris) {
        const QDBusMessage reply =
            call(bus, "org.mpris.MediaPlayer2.Player", "OpenUri", {QVariant(uri)});
        if (reply.type() != QDBusMessage::ErrorMessage) {
            taken = true;
            continue;
        }
        if (reply.errorName() == QDBusError::errorString(QDBusError::InvalidArgs)) {
            h.refused += reply.errorMessage() + QLatin1Char('\n');
            continue;
        }
        // No answer: what it took stays with it, the rest is not handed.
        h.outcome = taken ? Outcome::Done : Outcome::Failed;
        h.why = reply.errorMessage();
        return h;
    }
    h.outcome = Outcome::Done;
    return h;
}
