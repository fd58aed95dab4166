// Registers the mail window with the console (Mail command, auto-start) and its views.
#pragma once

void mail_register();
