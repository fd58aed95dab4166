// The FTP console's screen model: 24 output rows over a back-scroll of 120 lines, the input
// row with its prompt, line editing and nested line input. The view paints this model.
#pragma once

#include <array>
#include <string>

constexpr int kFtpScreenLines = 120;
constexpr int kFtpScreenColumns = 80;
constexpr int kFtpOutputRows = 24;
constexpr int kFtpScrollMax = kFtpScreenLines - kFtpOutputRows;  // 96: the output area
constexpr int kFtpPromptMax = 40;
constexpr int kFtpCommandLineMax = 1023;
constexpr int kFtpInputRowMax = 79;  // prompt and input together

// Scroll codes of WM_VSCROLL (low word of wParam; the high word is the thumb position).
enum : int { SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3, SB_THUMBPOSITION = 4,
             SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7 };

struct FtpConsole {
    std::array<std::array<char, kFtpScreenColumns>, kFtpScreenLines> lines{};
    int row = 0;     // output row inside the output area, 0..23
    int column = 0;  // output column, 0..line width
    int line_width = kFtpScreenColumns;
    int scroll = kFtpScrollMax;
    std::string prompt;
    std::string input;     // the line being typed (command line or a nested answer)
    bool echo = true;      // the input is drawn
    int max_input = kFtpInputRowMax - 5;
    int lines_entered = 0;     // Enter pressed at a prompt, counted
};

const FtpConsole& ftp_console();
// Blank screen, output at the top left, view at the bottom, no prompt.
void ftp_console_reset();
void ftp_set_line_width(int width);

void ftp_print(const std::string& text);
// Empty text: just a line break.
void ftp_println(const std::string& text = "");
// A line break when the output column is not 0.
void ftp_new_line_if_needed();
int ftp_output_column();
int ftp_line_width();

// Shows the prompt on the input row with an empty input.
void ftp_prompt(const std::string& text);
// Nested line input at the current prompt: 1 on Enter (answer = the text, at most max
// characters), -3 on Ctrl-C or when the window goes away.
int ftp_input(std::string& answer, int max, bool echo);

// A character typed at the "ftp> " prompt. The FTP window takes its characters from its
// raw key-downs (current_key_text); character messages made by a translating loop are not
// its input.
void ftp_console_char(unsigned ch);
// WM_VSCROLL.
void ftp_console_scroll(int code, int position);

// Screen-buffer line i (0..119) without trailing blanks; the output area is 96..119.
std::string ftp_console_line(int i);
// The output area's rows joined by '\n', trailing blanks and empty trailing rows dropped.
std::string ftp_console_text();
// The whole back-scroll, the same way.
std::string ftp_console_all_text();
