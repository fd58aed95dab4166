// The private messages of the mail window (posted with wParam 0 unless stated) and its
// timer; the window procedure that handles them sits on the POP3 engine and the store.
#pragma once

enum : unsigned {
    WM_MAIL_OPEN = 1576,      // open the session for the mailbox chosen in the login dialog
    WM_MAIL_USER = 1577,      // send USER
    WM_MAIL_PASS = 1578,      // send PASS
    WM_MAIL_STAT = 1580,      // STAT, then list the mailbox
    WM_MAIL_RETRIEVE = 1581,  // retrieve the selected (or next) message; wParam 1: save it
    WM_MAIL_DELETE = 1582,    // mark the selected message deleted
    WM_MAIL_RESET = 1584,     // undo all deletions (RSET)
    WM_MAIL_END = 1585,       // end the session (clean-up, QUIT)
    WM_MAIL_ENDED = 1586,     // the session ended: reset the window, maybe schedule the check
    WM_MAIL_COMPOSE = 1587,   // compose window handling
    WM_MAIL_CHECK = 1589,     // background check, by step
    WM_MAIL_CONNECT = 1591,   // connect and log in (also sent synchronously to reconnect)
};

// Timer 1 of the mail window: the background check's 60-second tick.
constexpr unsigned kMailCheckTimer = 1;
constexpr unsigned kMailCheckTickMs = 60000;
