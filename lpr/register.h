// Plugs the lpr client into the console: its command 1016 and the main loop's dialog list.
#pragma once

void lpr_register();
