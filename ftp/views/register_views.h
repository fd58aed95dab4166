// Fills the FTP window's view hooks: its widget, menu and dialogs.
#pragma once

void ftp_views_register();
