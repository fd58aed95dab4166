// Menu layouts by name.
#pragma once

#include "platform/menu.h"

#include <string>

// The menu resource of that name ("console", ...); empty when there is none.
const MenuTemplate& load_menu(const std::string& name);
// The items the console appends to its system menu.
const std::vector<MenuItem>& console_system_menu_items();
// Accelerator table 501 (the news window's keys).
const std::vector<Accelerator>& accelerator_table_501();
