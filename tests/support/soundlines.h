#pragma once

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// What the device says in its "quavorin.sound" category, kept by a message handler for a test
// to read; the lines come from the device's own threads, hence the mutex.
inline QMutex soundLinesMutex;
inline QStringList soundLines;

inline void keepSoundLine(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (context.category && QByteArray(context.category) == "quavorin.sound") {
        QMutexLocker lock(&soundLinesMutex);
        soundLines << message;
    }
}
