#pragma once

// Names as text: what the lists, the window and the media controls show for a name's bytes,
// and the order in which the lists show names. The bytes always stay the name.

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <vector>

namespace browser {

// The encodings tried, in turn, for a name that is not UTF-8, as the desktop's file managers
// try them: the entries of `filenameEncoding` (a comma-separated list, as G_FILENAME_ENCODING;
// "@locale" is `localeCharset`) when it is set, else `localeCharset`; UTF-8 and ASCII entries
// are left out, as they cannot decode such a name; then Windows-1252, unless listed already.
QList<QByteArray> fallbackEncodings(const QByteArray& filenameEncoding,
                                    const QByteArray& localeCharset);

// `name` as text: UTF-8 when it is valid UTF-8, else in the first of `encodings` that decodes
// it whole, else in the last with a replacement character for what it cannot decode.
QString decodeName(const QByteArray& name, const QList<QByteArray>& encodings);
// As above, with the encodings of this process's environment and locale.
QString decodeName(const QByteArray& name);

// `text` on one line and with nothing invisible: control characters as the symbols that
// stand for them (a newline as "␤", a tab as "␉").
QString visibleText(QString text);

// The name as the lists, the window and the media controls show it: decoded (decodeName()),
// on one line, with control characters as visible symbols.
QString displayName(const QByteArray& name);

// Sorts `names` as the user's locale sorts text (letter case aside, numbers in names by their
// value, as file managers do; ties by their bytes, so that the order is stable from one
// reading to the next) and keeps the first MaxEntries. With `shown`, returns what the list
// shows for each, in the same order; without, makes no text for them (rows not built now).
QStringList sortForList(std::vector<QByteArray>& names, bool shown);
// What the list shows for each of `names` (displayName()), in their order.
QStringList shownNames(const std::vector<QByteArray>& names);

// The locale whose order sortForList() follows: at first the user's (for the C locale, the
// order common to most languages). For tests, and for a locale changed while running.
void sortAs(const QLocale& locale);

} // namespace browser
