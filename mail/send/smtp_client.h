// The SMTP client: one message at a time for any caller window (the compose window, the mail
// window, the news reader's e-mail reply, the SMTP server's automatic reply). It lives in a
// hidden window of class InetSmtpWndClass; the caller learns the outcome from WM_SMTP_DONE
// (wParam 0 accepted, 1 failed) and sees progress as WM_SMTP_STATUS texts.
#pragma once

#include "mail/send/message_writer.h"
#include "platform/window.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

enum : unsigned {
    WM_SMTP_STATUS = 1542,  // to the caller: lParam = status text (posted with its text)
    WM_SMTP_DONE = 1545,    // to the caller: wParam 0 = the server accepted the message, 1 = failure
    WM_SMTP_SEND = 1583,    // to the SMTP window: start the transaction on the kept connection
    WM_SMTP_FINISH = 1584,  // to the SMTP window: a failed or interrupted send ends; wParam = result
};
constexpr unsigned kSmtpConnectTimer = 7;

// Starts sending; 1 started, 0 not (an error box or a log line says why). to and cc are
// address lists (commas or line breaks between addresses). body absent: no body.
int smtp_send(Hwnd caller, const std::string& to, const std::string& cc, const std::string& subject,
              std::optional<std::string> body, const std::string& attachment, AttachMethod method, bool show_status,
              bool keep_open);

// The SMTP server's automatic (vacation) reply: the text file as the message, sent from the
// null path with "Auto-Submitted: auto-replied", no box on the screen (failures are logged;
// while another send runs it is dropped with a log line). 1 started, 0 not.
int smtp_send_auto_reply(const std::string& to, const std::string& subject, const std::string& text_file);

// Closes a kept connection (the mail session ended, the mail window closed).
void smtp_close_kept();

// A send is running (from smtp_send until WM_SMTP_DONE).
bool smtp_busy();
// A connection to the server is open (during a send, or kept for the next one).
bool smtp_connected();

// The hidden client window; smtp_send makes one (without parent) when none was made.
Hwnd smtp_create_window(Hwnd parent);
Hwnd smtp_window();

// Where the password of [pop] smtp_user comes from (the desktop keyring, through the mail
// engine); nullopt when none is saved. Asked once per login; never logged.
using SmtpPasswordSource = std::function<std::optional<std::string>(const std::string& host, const std::string& user)>;
void smtp_set_password_source(SmtpPasswordSource source);

// The return address while a mailbox with its own address is open; "" = [pop] smtp_return.
void smtp_set_return_address(const std::string& address);

// Test hooks: the connect time-out (60000), the wait for a reply (300000) and between the
// lines of a reply (60000); 0 restores each. The last local port used (699 at start).
void smtp_set_timeouts_for_tests(std::uint32_t connect_ms, std::uint32_t reply_ms, std::uint32_t line_ms);
int smtp_last_local_port();

// Sending through the POP3 server (XTND XMIT) on the open POP3 connection. The POP3 session
// gives its primitives: send a command (1 sent), read one reply (0 positive), the slot.
struct Pop3Channel {
    std::function<int(const std::string& command)> send;
    std::function<int()> reply;
    int slot = -1;
};
enum class XmitResult {
    Sent,     // "Sent OK"
    Refused,  // XTND XMIT refused: the caller may offer SMTP (question 318)
    Failed,   // the message was not accepted (error 319)
};
XmitResult xtnd_xmit_send(Hwnd status_window, const Pop3Channel& pop, const OutgoingMessage& message);
