/*
 * Fills the shared hook table with the switch and status functions of the FTP, RCP and SMTP
 * servers, so they can be called through server_hooks().
 */
#include "servers/register.h"

#include "servers/ftp_server_internal.h"
#include "servers/rcp_server_internal.h"
#include "servers/servers.h"
#include "shell/app.h"

void servers_register() {
    ServerHooks& hooks = server_hooks();
    // The lambda drops the switch's int result, so -1 for an unchanged state is lost here.
    hooks.ftp = [](bool on) { ftp_server_switch(on); };
    hooks.rcp = [](bool on) { rcp_server_switch(on); };
    hooks.ftp_running = ftp_server_running;
    hooks.ftp_busy = ftp_server_busy;
    hooks.rcp_running = rcp_server_running;
    hooks.rcp_busy = rcp_server_busy;
    hooks.smtp = [](bool on) { smtp_server_switch(on); };
    hooks.smtp_running = smtp_server_running;
    hooks.smtp_busy = smtp_server_busy;
}

void servers_set_idle_limits_for_tests(unsigned ftp_ms, unsigned rcp_ms) {
    ftpd::g_idle_limit_ms = ftp_ms;
    rcpd::g_idle_limit_ms = rcp_ms;
}
