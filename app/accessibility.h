#pragma once

class FrmMain;

// Gives each control of the window a name that a screen reader can speak (">|" is read as
// "Next track"), and the bar a progress bar's role and value. The captions stay as they are.
void makeAccessible(FrmMain& frm);
