// Plugs this subsystem into the console (service hooks) at start-up.
#pragma once

void servers_register();
