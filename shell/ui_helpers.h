// Shared helpers that need the desktop: file, colour, font and printer dialogs, fonts from
// their settings text, clipboard copy of an edit selection.
#pragma once

#include "platform/window.h"
#include "shell/colour.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Open-file dialog. `path` in: a start path or mask ("dir/*.ps"); out: the chosen file.
// The filter list is "desc|mask|All Files (*.*)|*.*|" with a description, else
// "All Files (*.*)|*.*|Text Files (*.txt)|*.txt|". 1 chosen, 0 cancelled.
int choose_open_file(Hwnd owner, std::string& path, const std::string& title, const std::string& filter_description);
int choose_save_file(Hwnd owner, std::string& path, const std::string& initial_dir, const std::string& title,
                     const std::string& filter_description);
// The filter list as pairs of description and mask, from the classic "a|b|c|d|" form.
std::vector<std::pair<std::string, std::string>> parse_filter_list(const std::string& list);

// Colour dialog starting at `current`; on OK `out` is "%u,%u,%u". False when cancelled.
bool choose_colour(Hwnd owner, Colour current, Colour& chosen, std::string& out);
// Font dialog; on OK `out` is "face,height[,BOLD][,ITALIC]".
bool choose_font(Hwnd owner, const std::string& current_spec, std::string& out, bool fixed_pitch_only);

// What a file, colour or font dialog would ask. Tests answer it through a chooser instead
// of a modal dialog nobody can see.
struct ChooserRequest {
    enum Kind { OpenFile, SaveFile, ColourChoice, FontChoice } kind = OpenFile;
    std::string title;
    std::string directory;                                     // where a file dialog opens
    std::vector<std::pair<std::string, std::string>> filters;  // description and mask
    std::string current;                                       // the colour or font at the start
};
// The answer: a path, "r,g,b", or "face,height[,BOLD][,ITALIC]"; false is Cancel. An empty
// chooser restores the real dialogs.
using Chooser = std::function<bool(const ChooserRequest& request, std::string& answer)>;
void set_chooser_for_tests(Chooser chooser);
// Help pages go to viewer (tests) instead of the desktop; empty restores the desktop.
void set_help_viewer_for_tests(std::function<void(int context)> viewer);

// Copies the selected lines of a multi-line text (selected part of each line, joined with
// CR LF after every line) to the clipboard. Nothing when the selection is empty.
void copy_text_selection_to_clipboard(Hwnd owner, const std::string& selected_text);

// Opens the help page (tvsuite.html in the data directory) at a context, when present.
void show_help_context(int context);
