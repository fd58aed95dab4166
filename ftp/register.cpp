#include "ftp/register.h"

#include "ftp/ftp_session.h"
#include "shell/app.h"

void ftp_client_register() {
    ServiceHooks& hooks = service_hooks(ServiceKind::Ftp);
    hooks.open = [](bool minimized) { ftp_open_window(minimized, ""); };
    hooks.window = [] { return ftp_window(); };
    hooks.session_active = [] { return ftp_is_connected(); };
}
