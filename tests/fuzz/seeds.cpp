// Writes the fuzzers' seed corpus into the folder given: small files that between them hold
// every kind of event, tempo maps, RMID, karaoke lyrics, SMPTE division and the damaged
// layouts that the reader must survive; SoundFont preset lists and files.
#include "karaokewriter.h"
#include "midiwriter.h"
#include "presetlistwriter.h"
#include "soundfontwriter.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace {

MidiWriter& notes(MidiWriter& w, uint8_t channel, int count, uint32_t step)
{
    for (int i = 0; i < count; ++i)
        w.noteOn(i ? step : 0, channel, uint8_t(60 + i % 12), 100)
            .noteOff(step, channel, uint8_t(60 + i % 12));
    return w;
}

QByteArray everyEventKind()
{
    MidiWriter w(0, 96);
    w.track()
        .meta(0, 0x00, std::string_view("\x00\x01", 2)) // sequence number
        .meta(0, 0x01, "text")
        .meta(0, 0x02, "(c) nobody")
        .meta(0, 0x03, "track name")
        .meta(0, 0x04, "instrument")
        .meta(0, 0x06, "marker")
        .meta(0, 0x07, "cue")
        .meta(0, 0x20, std::string_view("\x00", 1))                 // channel prefix
        .meta(0, 0x21, std::string_view("\x00", 1))                 // port
        .meta(0, 0x54, std::string_view("\x60\x00\x00\x00\x00", 5)) // SMPTE offset
        .meta(0, 0x58, std::string_view("\x04\x02\x18\x08", 4))     // time signature
        .meta(0, 0x59, std::string_view("\x00\x00", 2))             // key signature
        .meta(0, 0x7F, std::string_view("\x00\x00\x41", 3))         // sequencer specific
        .tempo(0, 500000)
        .sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}) // GM on
        .raw(0, {0xF7, 0x03, 0xF0, 0x41, 0xF7})   // escaped sysex
        .raw(0, {0xF7, 0x02, 0x10, 0xF7})         // a continuation packet
        .control(0, 0, 0, 0)
        .control(0, 0, 32, 0)
        .program(0, 0, 5)
        .control(0, 0, 7, 100)
        .control(0, 0, 101, 0)
        .control(0, 0, 100, 0)
        .control(0, 0, 6, 12)
        .pitchBend(0, 0, 0x2000)
        .noteOn(0, 0, 60, 100)
        .raw(10, {0xA0, 60, 50}) // key pressure
        .raw(10, {0xD0, 40})     // channel pressure
        .raw(0, {0x90, 64, 90})  // running status below
        .raw(10, {67, 80})
        .raw(10, {64, 0}) // note on at velocity 0 ends a note
        .raw(0, {67, 0})
        .noteOff(10, 0, 60)
        .control(0, 0, 120, 0) // all sounds off
        .control(0, 0, 121, 0) // reset controllers
        .control(0, 0, 123, 0) // all notes off
        .raw(0, {0xF1, 0x00})  // system common messages that have no place in a file
        .raw(0, {0xF2, 0x00, 0x00})
        .raw(0, {0xF3, 0x00})
        .raw(0, {0xF6})
        .raw(0, {0xF8})
        .raw(0, {0xFE})
        .endOfTrack(96);
    return w.bytes();
}

QByteArray format1(int tracks)
{
    MidiWriter w(1, 480);
    w.track()
        .tempo(0, 600000)
        .meta(0, 0x58, std::string_view("\x03\x02\x18\x08", 4))
        .endOfTrack(1920);
    for (int t = 1; t < tracks; ++t) {
        w.track().program(0, uint8_t(t), uint8_t(t * 8));
        notes(w, uint8_t(t), 8, 240).endOfTrack();
    }
    return w.bytes();
}

QByteArray format2()
{
    MidiWriter w(2, 96);
    for (int t = 0; t < 3; ++t) {
        w.track().tempo(0, 400000 + 100000 * uint32_t(t));
        notes(w, 0, 4, 48).endOfTrack();
    }
    return w.bytes();
}

QByteArray tempoMap(int changes)
{
    MidiWriter w(1, 96);
    w.track();
    for (int i = 0; i < changes; ++i)
        w.tempo(i ? 24 : 0, uint32_t(200000 + (i * 37129) % 1800000));
    w.tempo(0, 1).tempo(0, 0xFFFFFF).endOfTrack(); // the fastest and the slowest there are
    w.track();
    notes(w, 0, changes, 24).endOfTrack();
    return w.bytes();
}

// Soft Karaoke words in an encoding other than UTF-8, with line breaks of every kind.
QByteArray softKaraoke(const QString& words, const char* encoding)
{
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 960);
    k.header("@KMIDI KARAOKE FILE")
        .header("@IFuzz")
        .header("@T" + KaraokeWriter::encoded(words, encoding));
    uint32_t tick = 0;
    const char* breaks[] = {"", "/", "\\", ""};
    int i = 0;
    for (const QString& word : words.split(u' ')) {
        const std::string end = i % 3 == 2 ? "\r\n" : "";
        k.text(tick, breaks[i % 4] + KaraokeWriter::encoded(word + u' ', encoding) + end);
        ++i;
        tick += 40;
    }
    return k.bytes();
}

// Soft Karaoke words cut every three bytes, so that characters are split between texts; a
// byte-order mark before the paragraph marks.
QByteArray splitKaraoke(const QString& words, const char* encoding)
{
    KaraokeWriter k(KaraokeWriter::SoftKaraoke, 960);
    k.header("@KMIDI KARAOKE FILE").header("@LENGL");
    const std::string bytes = KaraokeWriter::encoded(words, encoding);
    for (size_t at = 0; at < bytes.size(); at += 3)
        k.text(uint32_t(at * 10), (at % 12 == 0 ? "\xEF\xBB\xBF\\" : "") + bytes.substr(at, 3));
    return k.bytes();
}

// The texts of a track without a file around them, as the lyrics target reads them: the view's
// width and style, then each text's flags (bit 0 a lyric, bits 1-2 the track, bits 3-7 the
// quarter seconds since the last) and its bytes up to a zero byte.
QByteArray textsAlone(uint8_t width, uint8_t style,
                      std::initializer_list<std::pair<uint8_t, std::string_view>> texts)
{
    QByteArray out;
    out.append(char(width)).append(char(style));
    for (const auto& [flags, bytes] : texts)
        out.append(char(flags)).append(bytes.data(), qsizetype(bytes.size())).append('\0');
    return out;
}

// A loudness cache file: good lines, and lines damaged in the ways a cut or edited file is.
QByteArray loudnessCache()
{
    const QByteArray key(64, 'a');
    return "quavorin-loudness 1\n" + key + " -18.25 -1.50\n" + QByteArray(64, 'b') +
           " -inf -inf\n" + key + " -20 0\n" + QByteArray(64, 'c') + " nan 1e999\n" +
           QByteArray(63, 'd') + " -1 -1\n" + QByteArray(64, 'e') + " -1\n" + key + " -1";
}

QByteArray karaoke()
{
    MidiWriter w(1, 120);
    w.track().meta(0, 0x03, "Words").tempo(0, 500000).endOfTrack();
    w.track()
        .meta(0, 0x01, "@KMIDI KARAOKE FILE")
        .meta(0, 0x01, "@V0100")
        .meta(0, 0x01, "@LENGL")
        .meta(0, 0x01, "@TA little song")
        .meta(0, 0x01, "\\Twin")
        .meta(60, 0x01, "kle ")
        .meta(60, 0x01, "/twin")
        .meta(60, 0x05, "kle")
        .meta(60, 0x05, std::string_view("\xC3\xA9toile \xFF\xFE", 10)) // bytes of any kind
        .endOfTrack();
    w.track();
    notes(w, 0, 6, 60).endOfTrack();
    return w.bytes();
}

QByteArray smpte(int fps, int ticksPerFrame)
{
    MidiWriter w(0, MidiWriter::smpte(fps, ticksPerFrame));
    w.track().tempo(0, 250000); // no effect under SMPTE time
    notes(w, 0, 5, uint32_t(ticksPerFrame * 5)).endOfTrack();
    return w.bytes();
}

QByteArray longNumbers()
{
    MidiWriter w(0, 1);
    w.track()
        .noteOn(0x7F, 0, 60, 100)
        .noteOff(0x3FFF, 0, 60)
        .noteOn(0x1FFFFF, 0, 61, 100)
        .noteOff(0x0FFFFFFF, 0, 61)
        .tempo(0, 0xFFFFFF)
        .sysex(0, std::vector<uint8_t>(200, 0x11))
        .meta(0, 0x01, std::string(300, 'x'))
        .endOfTrack(0x0FFFFFFF);
    return w.bytes();
}

QByteArray damaged(int kind)
{
    MidiWriter w(1, 96);
    switch (kind) {
    case 0: // cut off in the middle of an event
        w.track().noteOn(0, 0, 60, 100).data(QByteArray("\x10\x90\x3C", 3));
        break;
    case 1: // a track that says it is longer than the file
        w.track().chunkLength(100000).noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
        break;
    case 2: // junk between tracks, an unknown chunk, a wrong track count
        w.trackCount(9).track().noteOn(0, 0, 60, 100).endOfTrack(96);
        w.junk("\x00\x01garbage").chunk("XFIH", "abc").track().noteOff(0, 0, 60).endOfTrack();
        break;
    case 3: // a header that says it is longer than it is
        w.headerLength(1000).track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
        break;
    case 4: // data bytes with no status, a status where data belongs
        w.track().data(QByteArray("\x00\x3C\x40", 3)).raw(0, {0x90, 0x3C, 0x90, 0x3E, 0x40});
        w.endOfTrack();
        break;
    case 5: // a number of five bytes, a cut-off end of track
        w.track().noteOn(0, 0, 60, 100).data(QByteArray("\x81\x82\x83\x84\x05\x80", 6));
        w.data(QByteArray("\x00\xFF\x2F", 3));
        break;
    case 6: // a meta event whose length runs past the end
        w.track().noteOn(0, 0, 60, 100).data(QByteArray("\x00\xFF\x01\x8F\xFF\x7F", 6));
        break;
    default: // an empty track chunk, then a good one
        w.track().track().noteOn(0, 0, 60, 100).noteOff(96, 0, 60).endOfTrack();
        break;
    }
    return w.bytes();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QByteArray folder = argv[1];
    if (!QDir().mkpath(QFile::decodeName(folder))) {
        std::fprintf(stderr, "cannot make %s\n", folder.constData());
        return 1;
    }

    std::vector<std::pair<QByteArray, QByteArray>> seeds{
        {"every-event-kind.mid", everyEventKind()},
        {"format-1.mid", format1(4)},
        {"format-1-sixteen.mid", format1(16)},
        {"format-2.mid", format2()},
        {"tempo-map.mid", tempoMap(40)},
        {"karaoke.kar", karaoke()},
        {"karaoke-1252.kar",
         softKaraoke(QStringLiteral("Déjà l'été ça s'élève où naît Noël – “quoted” €"),
                     "windows-1252")},
        {"karaoke-sjis.kar",
         softKaraoke(QStringLiteral("さくら さくら やよいの空は 見わたす限り"), "Shift_JIS")},
        {"karaoke-split-utf8.kar",
         splitKaraoke(QStringLiteral("Fräulein Müller, schön – 🎤 €"), "UTF-8")},
        {"karaoke-split-gb18030.kar",
         splitKaraoke(QStringLiteral("床前明月光，疑是地上霜 🎤 ä"), "GB18030")},
        {"smpte-24.mid", smpte(24, 4)},
        {"smpte-25.mid", smpte(25, 40)},
        {"smpte-29.mid", smpte(29, 80)},
        {"smpte-30.mid", smpte(30, 100)},
        {"long-numbers.mid", longNumbers()},
    };
    seeds.push_back({"rmid.rmi", MidiWriter::rmid(format1(3))});
    // SoundFont preset lists, for the preset-list reader.
    seeds.push_back({"presets.pdta", presetListBody(9, 4, 5)});
    seeds.push_back({"presets-one.pdta", presetListBody(1, 1, 1)});
    seeds.push_back({"presets-terminal.pdta", presetListBody(3, 2, 2, "terminal")});
    // SoundFont files, for the layout reader: whole, with a longer INFO list, and damaged in
    // each way that keeps one from loading (the zeros of the large ones left out).
    const QByteArray soundFont = soundFontFile(presetListBody(6, 3, 4), 256);
    seeds.push_back({"font.sf2", soundFont});
    seeds.push_back({"font-info.sf2", withLargeInfo(soundFont, 2048)});
    for (const QByteArray& damage : soundFontDamages())
        seeds.push_back({"font-" + QByteArray(damage).replace(' ', '-') + ".sf2",
                         damageSoundFont(soundFont, damage).bytes});
    seeds.push_back({"rmid-wrong-length.rmi", MidiWriter::rmid(karaoke(), 5)});
    for (int kind = 0; kind < 8; ++kind)
        seeds.push_back({"damaged-" + QByteArray::number(kind) + ".mid", damaged(kind)});
    // The words alone, for the lyrics target: Soft Karaoke texts with headers and marks, lyrics
    // across tracks with a long gap, and a character split between two texts.
    seeds.push_back({"words-soft-karaoke", textsAlone(60, 9,
                                                      {{0, "@KMIDI KARAOKE FILE"},
                                                       {0, "@TTitle"},
                                                       {0, "@IInfo"},
                                                       {8, "\\Twin"},
                                                       {8, "kle "},
                                                       {8, "/lit\r\ntle"},
                                                       {8, " star"}})});
    seeds.push_back({"words-lyrics", textsAlone(10, 16,
                                                {{1, "Hel"},
                                                 {9, "lo\n"},
                                                 {3, "other track"},
                                                 {249, "\xEF\xBB\xBF"
                                                       "after a gap"},
                                                 {9, "\n\nwords \xE2\x80"},
                                                 {9, "\x94 on"}})});
    seeds.push_back(
        {"words-sjis",
         textsAlone(0, 2, {{8, "/\x82\xB3\x82"}, {8, "\xAD\x82\xE7 \x8B"}, {8, "\xF3\x82\xCD"}})});
    seeds.push_back({"loudness", loudnessCache()});

    for (const auto& [name, bytes] : seeds) {
        QFile out(QFile::decodeName(folder + '/' + name));
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s/%s\n", folder.constData(), name.constData());
            return 1;
        }
    }
    return 0;
}
