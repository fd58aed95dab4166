#include "tools/tunehost/players.h"

#include <gst/gst.h>

#include <algorithm>
#include <vector>

namespace {

struct Player {
    GstElement* pipeline;
    guint bus_watch;
};
std::vector<Player> g_players;
int g_hand_offs = 0;

void finish(GstElement* pipeline) {
    auto it = std::find_if(g_players.begin(), g_players.end(),
                           [pipeline](const Player& p) { return p.pipeline == pipeline; });
    if (it == g_players.end()) return;
    gst_element_set_state(it->pipeline, GST_STATE_NULL);
    g_source_remove(it->bus_watch);
    gst_object_unref(it->pipeline);
    g_players.erase(it);
}

gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto* pipeline = static_cast<GstElement*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
        // Later, so the watch is not removed from inside its own callback.
        g_idle_add(
            [](gpointer p) -> gboolean {
                finish(static_cast<GstElement*>(p));
                return G_SOURCE_REMOVE;
            },
            pipeline);
        return G_SOURCE_CONTINUE;  // finish() removes the watch
    default: return G_SOURCE_CONTINUE;
    }
}

// Tests set TUNEHOST_CAPTURE_WAV: the decoded audio goes into that WAV file instead of the
// desktop's sound system. (ALSA's file plugin over its null device cannot stand in: it
// takes samples faster than real time, and GStreamer's audio clock runs away with it.)
GstElement* capture_sink(const char* wav_path) {
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* format = gst_element_factory_make("capsfilter", nullptr);
    GstElement* encode = gst_element_factory_make("wavenc", nullptr);
    GstElement* file = gst_element_factory_make("filesink", nullptr);
    if (!convert || !format || !encode || !file) return nullptr;
    GstCaps* s16 = gst_caps_from_string("audio/x-raw,format=S16LE");
    g_object_set(format, "caps", s16, nullptr);
    gst_caps_unref(s16);
    g_object_set(file, "location", wav_path, nullptr);
    gst_bin_add_many(GST_BIN(bin), convert, format, encode, file, nullptr);
    gst_element_link_many(convert, format, encode, file, nullptr);
    GstPad* pad = gst_element_get_static_pad(convert, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
    gst_object_unref(pad);
    return bin;
}

void on_hand_off_ended(GPid pid, gint, gpointer) {
    g_spawn_close_pid(pid);
    --g_hand_offs;
}

}  // namespace

bool play_audio(const std::string& absolute_path) {
    if (static_cast<int>(g_players.size()) >= kMaxPlayers) return false;
    gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    GstElement* pipeline = gst_element_factory_make("playbin", nullptr);
    if (!pipeline) {
        g_free(uri);
        return false;
    }
    // Audio only: a video stream in the file is not shown by the sound server.
    GstElement* no_video = gst_element_factory_make("fakesink", nullptr);
    g_object_set(pipeline, "uri", uri, "video-sink", no_video, nullptr);
    if (const char* capture = g_getenv("TUNEHOST_CAPTURE_WAV"); capture && *capture) {
        if (GstElement* sink = capture_sink(capture)) g_object_set(pipeline, "audio-sink", sink, nullptr);
    }
    g_free(uri);
    GstBus* bus = gst_element_get_bus(pipeline);
    const guint watch = gst_bus_add_watch(bus, on_bus_message, pipeline);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        g_source_remove(watch);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return false;
    }
    g_players.push_back({pipeline, watch});
    return true;
}

bool hand_to_desktop(const std::string& absolute_path) {
    if (g_hand_offs >= kMaxHandOffs) return false;
    // An absolute path, so a name starting with '-' is never read as an option.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(absolute_path.c_str()), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, nullptr))
        return false;
    ++g_hand_offs;
    g_child_watch_add(pid, on_hand_off_ended, nullptr);
    return true;
}

int players_running() { return static_cast<int>(g_players.size()); }

int stop_all_players() {
    const int n = players_running();
    while (!g_players.empty()) finish(g_players.front().pipeline);
    return n;
}
