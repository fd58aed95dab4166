// tvsuite: the console, the clients and the servers in one program and one message loop.
#include "comm/views/certificate_dialog.h"
#include "ftp/register.h"
#include "ftp/views/register_views.h"
#include "lpr/register.h"
#include "mail/password_store.h"
#include "mail/send/smtp_client.h"
#include "mail/views/register_views.h"
#include "news/views/register_views.h"
#include "platform/dialog.h"
#include "resources/dialogs/dialog_table.h"
#include "servers/register.h"
#include "servers/servers.h"
#include "shell/config.h"
#include "shell/startup.h"

#include <QApplication>

#include <string>

int main(int argc, char** argv) {
    QApplication qt(argc, argv);  // takes Qt's own options (-platform ...) out of argv
    QApplication::setApplicationName(QStringLiteral("tvsuite"));
    QApplication::setDesktopFileName(QStringLiteral("tvsuite"));
    QApplication::setQuitOnLastWindowClosed(false);  // the console's destruction ends the loop
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (!command_line.empty()) command_line += ' ';
        command_line += argv[i];
    }
    set_dialog_layouts(build_dialog_layout);
    tls_certificate_dialog_register();
    ftp_client_register();
    ftp_views_register();
    servers_register();
    // The SMTP server's vacation replies go out through the mail client's sender.
    smtp_server_set_vacation_sender([](const VacationReply& r) {
        return smtp_send_auto_reply(r.to, r.subject, r.text_file) == 1;
    });
    // SMTP AUTH ([pop] smtp_user) takes the password the keyring holds for that user at that host.
    smtp_set_password_source([](const std::string& host, const std::string& user) -> std::optional<std::string> {
        std::string password;
        if (keyring_lookup_password(host, settings().mail.port, user, password) != KeyringResult::Ok) return std::nullopt;
        return password;
    });
    lpr_register();
    news_register();
    mail_register();
    return run_program(command_line);
}
