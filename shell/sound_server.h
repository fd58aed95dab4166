// The sound server, tunehost: started hidden at start-up, told to quit when the console goes.
#pragma once

#include <string>

// Where tunehost is: beside the program, else on PATH. Never the data directory or its
// parent, which the servers write into. Empty when there is none.
std::string find_sound_server();
// Starts it once; a missing server is not reported.
void start_sound_server();
// MCISHUTDOWN(0) when this program started it.
void stop_sound_server();
