#include "handover.h"

#include "commandline.h"
#include "mediacontrols.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

// Long enough for a jukebox busy with a large scan; a jukebox that hangs is not waited for.
constexpr int AnswerMs = 10000;
// A holder that ends before it answers leaves the name to another: it is asked for again, so
// many times at most.
constexpr int Attempts = 5;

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

// Hands `uris` (none: Raise) to the holder of the name.
HandOver give(const QDBusConnection& bus, const QStringList& uris)
{
    HandOver h;
    if (uris.isEmpty()) {
        const QDBusMessage reply = call(bus, "org.mpris.MediaPlayer2", "Raise");
        h.outcome = reply.type() == QDBusMessage::ErrorMessage ? HandOver::Outcome::Failed
                                                               : HandOver::Outcome::Done;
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
        h.outcome = taken ? HandOver::Outcome::Done : HandOver::Outcome::Failed;
        h.why = reply.errorMessage();
        return h;
    }
    h.outcome = HandOver::Outcome::Done;
    return h;
}

} // namespace

HandOver HandOver::to(const QDBusConnection& bus, const CommandLine& commandLine, Name name)
{
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (!names)
        return {};
    const QString service = QString::fromLatin1(MediaControls::ServiceName);
    QStringList uris;
    if (!commandLine.folder.isEmpty())
        uris << MediaControls::fileUrl(commandLine.folder);
    for (const QByteArray& file : commandLine.files)
        uris << MediaControls::fileUrl(file);

    HandOver h;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (name == Name::Take) {
            const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> taken =
                names->registerService(service, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
            // A bus that does not answer is as none: the start is a jukebox of its own.
            if (!taken.isValid() || taken.value() == QDBusConnectionInterface::ServiceRegistered)
                return {};
        }
        // Its unique name: no owner (an error) when no Quavorin runs, or no longer.
        const QString holder = names->serviceOwner(service).value();
        if (holder.isEmpty()) {
            if (name == Name::Leave)
                return {};
            continue;
        }
        h = give(bus, uris);
        // Done, or failed while the holder asked still holds the name: else it ended (or left
        // the name to another start) before it took anything, and the name is asked for again.
        if (h.outcome != Outcome::Failed || names->serviceOwner(service).value() == holder)
            break;
    }
    return h;
}
