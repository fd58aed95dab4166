/*
 * Launches the companion program at most once per run, even when the first attempt found nothing,
 * and sends the shutdown call only if that launch reported success.
 */
#include "shell/sound_server.h"

#include "platform/process.h"
#include "shell/programs.h"
#include "tunebox/tunebox.h"

namespace {
bool g_started = false;
bool g_tried = false;
}  // namespace

std::string find_sound_server() { return find_companion_program("tunehost"); }

void start_sound_server() {
    if (g_tried) return;
    g_tried = true;
    const std::string program = find_sound_server();
    if (program.empty()) return;
    g_started = start_program({program});
}

void stop_sound_server() {
    if (!g_started) return;
    MCISHUTDOWN(0);
    g_started = false;
}
