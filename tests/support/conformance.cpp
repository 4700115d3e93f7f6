/*
 * Finds the conformance folder through the environment and settles whether tests that need it may
 * be skipped.
 */
#include "conformance.h"

#include <QByteArray>
#include <QDir>

QString conformanceDir()
{
    return qEnvironmentVariable("QUAVORIN_CONFORMANCE_DIR");
}

bool skipConformance()
{
    const QString dir = conformanceDir();
    return qEnvironmentVariable("CI").isEmpty() && (dir.isEmpty() || !QDir(dir).exists());
}

const char* conformanceMissing()
{
    // Static, so the returned pointer outlives the call; the text keeps the folder seen at the
    // first call.
    static const QByteArray reason =
        "no MIDI conformance files at \"" + conformanceDir().toLocal8Bit() +
        "\" (QUAVORIN_CONFORMANCE_DIR): skipped, see docs/development.md";
    return reason.constData();
}
