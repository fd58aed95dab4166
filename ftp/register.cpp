/*
 * Gives the rest of the program its way into the FTP client by filling two hook tables with
 * callbacks that forward to the session functions.
 */
#include "ftp/register.h"

#include "ftp/ftp_session.h"
#include "shell/app.h"

void ftp_client_register() {
    ServiceHooks& hooks = service_hooks(ServiceKind::Ftp);
    hooks.open = [](bool minimized) { ftp_open_window(minimized, ""); };
    hooks.window = [] { return ftp_window(); };
    hooks.session_active = [] { return ftp_is_connected(); };
    FtpOptionHooks& options = ftp_option_hooks();
    options.get = [] {
        const FtpOptions o = ftp_get_options();
        return FtpSwitches{o.binary, o.hash, o.verbose, o.prompting, o.bell};
    };
    options.set = [](const FtpSwitches& s) {
        // Starts from the current options so that fields FtpSwitches lacks, such as the window
        // position, survive.
        FtpOptions o = ftp_get_options();
        o.binary = s.binary;
        o.hash = s.hash;
        o.verbose = s.verbose;
        o.prompting = s.prompting;
        o.bell = s.bell;
        ftp_set_options(o);
    };
}
