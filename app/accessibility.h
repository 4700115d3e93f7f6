#pragma once

class FrmMain;
class LyricsView;

// Makes the window's labels and bar known to Qt's accessibility. Qt gives a widget its
// interface at the first event about it (a label's first setText, while a screen reader runs)
// and keeps it for the widget's life, so this comes before the window creates its controls.
// It has to come after the application exists: Qt consults the factory installed last first,
// and its own one answers for every QLabel.
void installAccessibleInterfaces();

// Gives each control of the window a name that a screen reader can speak (">|" is read as
// "Next track"), and the bar a progress bar's role and value. The captions stay as they are.
void makeAccessible(FrmMain& frm);

// The words of the Lyrics window as text that a screen reader can read whole and move through
// by word and line, and the line being sung as a part of them, read on its own and told as
// each line comes.
void makeAccessible(LyricsView& view);
