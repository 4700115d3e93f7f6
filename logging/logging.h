#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

// The program's diagnostics, one line each on standard error. Faults that leave the program
// without sound are warnings and show by default; what a jukebox of user files meets every
// day (a track that does not open, a folder that cannot be read) is info or debug and shows
// only when asked for, e.g. QT_LOGGING_RULES="quavorin.*=true".
//   quavorin.sound    the SoundFont, the audio output, FluidSynth's own errors
//   quavorin.file     tracks that cannot be played
//   quavorin.browser  folders that cannot be read, what a scan left out
//   quavorin.desktop  the session bus and the media controls
Q_DECLARE_LOGGING_CATEGORY(lcSound)
Q_DECLARE_LOGGING_CATEGORY(lcFile)
Q_DECLARE_LOGGING_CATEGORY(lcBrowser)
Q_DECLARE_LOGGING_CATEGORY(lcDesktop)

// A native path as one printable line: valid UTF-8 stays as it is; other bytes, control
// characters and "\" are written as \xNN, so a name with a newline or a stray Latin-1 byte
// still gives one line that says which bytes it holds.
QString printablePath(const QByteArray& path);
