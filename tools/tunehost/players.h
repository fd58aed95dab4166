// Audio through GStreamer's playbin (every format the installed plug-ins know, on the
// desktop's sound system through autoaudiosink); video and images handed to the desktop's
// default application. Both bounded, since one news download can yield many files.
#pragma once

#include <string>

constexpr int kMaxPlayers = 4;
constexpr int kMaxHandOffs = 4;

// True when playing started.
bool play_audio(const std::string& absolute_path);
// xdg-open with the path as its one argument, never a shell; true when started.
bool hand_to_desktop(const std::string& absolute_path);
int players_running();
// Stops every player; the number stopped.
int stop_all_players();
