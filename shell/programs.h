// Finding and starting the programs the suite works with: the sibling programs of the
// console, companions such as the sound server, and the user's editor.
#pragma once

#include <string>

// The executable `name` next to this program, else in an absolute directory of PATH; ""
// when there is none. Never the data directory or its parent (the servers write there).
std::string find_companion_program(const std::string& name);

// Opens file in the editor of [console] editor: "NOTEPAD" means the desktop's application
// for plain text; any other value is a command line, split into words at blanks (double
// quotes group words) without a shell, with the file name appended as one more argument. False when nothing could be started.
bool open_in_editor(const std::string& editor, const std::string& file);
