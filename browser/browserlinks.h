#pragma once

class DriveListBox;
class DirListBox;
class FileListBox;

// Keeps the three lists in step: a new drive moves the folder list (falling back,
// silently, to the drive of the folder shown when the drive cannot be read), a new
// folder moves the file list, a mount that comes or goes has the folder list check the folder
// it shows, and the folder list's LostFocus opens the highlighted entry.
void linkBrowser(DriveListBox* drvList, DirListBox* dirList, FileListBox* filList);
