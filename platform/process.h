// Starting other programs: always with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

// Starts argv[0] with the rest as arguments, detached, in working_dir (empty: the current
// directory). False when it could not be started.
bool start_program(const std::vector<std::string>& argv, const std::string& working_dir = "");
// Opens a file or address with the desktop's default application (xdg-open).
bool open_with_desktop(const std::string& path);
// Opens a file with the desktop's default application for plain text (gio launch of the
// desktop entry xdg-mime names), whatever the file's content makes it look like; xdg-open
// when no text application is set.
bool open_as_text(const std::string& path);
