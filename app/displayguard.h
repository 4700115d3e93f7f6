#pragma once

// When no display that Qt can use answers, Qt prints several lines and ends the program with
// SIGABRT. While a DisplayGuard lives, Qt's messages are held back; should Qt give up, the guard
// says in one line which display did not answer and ends the program with status 1. Once the
// application object exists, opened() lets the held messages out as they would have gone.
class DisplayGuard
{
public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

    void opened();

private:
    bool m_open = false;
};
