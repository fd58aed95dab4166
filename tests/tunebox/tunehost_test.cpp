// The library against the real sound server: audio decoded and played by GStreamer into a
// captured WAV (checked for length and pitch), video and images handed to the desktop's
// default application (a private XDG configuration whose application records its
// arguments), and every file a peer could have named refused unless it is media.
#include "tests/support/test_support.h"
#include "tunebox/tunebox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Low byte first, as WAV wants: 44100 (0xAC44) becomes 44 AC.
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF); put16(s, v >> 16); }

// A mono 16-bit WAV of a sine tone.
std::string tone_wav(double hz, double seconds, int rate = 44100) {
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8 bytes: half a second at 44100 has 22050 frames, so 36 +
    // 44100 = 44136.
    put32(s, 36 + frames * 2);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, 1);
    put32(s, rate);
    put32(s, rate * 2);
    put16(s, 2);
    put16(s, 16);
    s += "data";
    put32(s, frames * 2);
    // The peak of 12000 is far above the 1000 that pitch_of takes as sound.
    for (uint32_t i = 0; i < frames; ++i)
        put16(s, static_cast<uint16_t>(int16_t(12000 * std::sin(2 * M_PI * hz * i / rate))));
    return s;
}

struct Samples {
    int rate = 0, channels = 0;
    std::vector<int16_t> first_channel;
};

// The data chunk of a 16-bit PCM WAV.
Samples read_wav(const std::string& bytes) {
    Samples out;
    // Past RIFF, the size and WAVE, to the first chunk.
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::string id = bytes.substr(pos, 4);
        uint32_t len;
        std::memcpy(&len, bytes.data() + pos + 4, 4);
        if (id == "fmt ") {
            uint16_t ch;
            // Within the chunk, after its 8-byte header, come the format tag, then channels at 10
            // and rate at 12.
            std::memcpy(&ch, bytes.data() + pos + 10, 2);
            std::memcpy(&out.rate, bytes.data() + pos + 12, 4);
            out.channels = ch;
        } else if (id == "data") {
            // A length field that claims more than the file holds is cut to the bytes present.
            const std::size_t end = std::min(bytes.size(), pos + 8 + std::size_t(len));
            // The step is one frame, taken from channels, so the fmt chunk has to come before the
            // data.
            for (std::size_t p = pos + 8; p + 2 * out.channels <= end; p += 2 * out.channels) {
                int16_t v;
                std::memcpy(&v, bytes.data() + p, 2);
                out.first_channel.push_back(v);
            }
            break;
        }
        // Chunks start at even offsets: a length of 5 moves on by 8 + 5 + 1 = 14.
        pos += 8 + len + (len & 1);
    }
    return out;
}

// Rising zero crossings per second over the part that is not silence.
double pitch_of(const Samples& s, double* sounding_seconds) {
    std::size_t first = 0, last = 0, rises = 0;
    bool any = false;
    for (std::size_t i = 1; i < s.first_channel.size(); ++i) {
        if (std::abs(s.first_channel[i]) > 1000) {
            if (!any) first = i;
            any = true;
            last = i;
        }
        if (s.first_channel[i - 1] < 0 && s.first_channel[i] >= 0) ++rises;
    }
    // With no sound or no rate the answer is 0 and sounding_seconds keeps the caller's value.
    if (!any || s.rate == 0) return 0;
    *sounding_seconds = double(last - first) / s.rate;
    return rises / *sounding_seconds;
}

// A minimal PNG (1x1), so content sniffing sees an image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde"
                                     "\0\0\0\x0cIDATx\x9c" "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef"
                                     "\0\0\0\0IEND\xae" "B`\x82", 67);

// Each test gets its own directories and its own server process: SetUp writes the desktop
// configuration, then starts the server and waits until it answers; TearDown kills it before the
// directories go. The library calls run in the test process and reach the server through
// XDG_RUNTIME_DIR, which the child inherits.
class TunehostTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(runtime.path, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        setenv("TUNEBOX_TIMEOUT_MS", "5000", 1);
        fs::create_directories(home.path / "config");
        fs::create_directories(home.path / "data/applications");
        const std::string recorder = (home.path / "record.sh").string();
        // One line per argument, so a file name split into several would show as several lines.
        test::write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                                       (home.path / "opened.txt").string() + "\"; done\n");
        fs::permissions(recorder, fs::perms::owner_all);
        test::write_file(home.path / "data/applications/recorder.desktop",
                         "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder +
                             " %f\nMimeType=image/png;video/mp4;\n");
        test::write_file(home.path / "config/mimeapps.list",
                         "[Default Applications]\nimage/png=recorder.desktop\nvideo/mp4=recorder.desktop\n");
        start_server();
    }

    void TearDown() override {
        // pid is -1 once a test has reaped the server itself; kill with -1 would signal every
        // process this one may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("XDG_RUNTIME_DIR");
    }

    pid_t launch() {
        const pid_t child = fork();
        if (child == 0) {
            // Set after the fork, so the test process keeps its own home and XDG settings.
            setenv("HOME", home.str().c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
            setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
            setenv("DISPLAY", ":77", 1);  // xdg-open asks the desktop's defaults only with a display
            setenv("TUNEHOST_CAPTURE_WAV", captured().c_str(), 1);
            // A command run by mistake, such as touch pwned, leaves its file in home, where a test
            // looks for it.
            chdir(home.str().c_str());
            const std::string program = std::string(TVSUITE_BINARY_DIR) + "/app/tunehost";
            execl(program.c_str(), "tunehost", nullptr);
            // _exit leaves the test's exit handlers alone, and 127 tells a failed exec from a
            // server that ended with 0.
            _exit(127);
        }
        return child;
    }

    void start_server() {
        pid = launch();
        // Registered once its socket answers.
        ASSERT_TRUE(wait_until([] { return MCIGETFILETYPECOUNT(0) == 3; }, 20000));
    }

    static bool wait_until(const std::function<bool()>& cond, int ms) {
        // Only the sleeps count toward ms, so a slow cond stretches the wait; the last sleep is
        // followed by one more check.
        for (int waited = 0; waited < ms; waited += 20) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }

    int32_t process(const std::string& name, uint8_t request = TUNE_PROCESS_FILE) {
        TuneFileRequest r{};
        r.request = request;
        // The record starts zeroed and the last byte is never written, so a longer name is cut yet
        // still terminated.
        std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
        r.flags = TUNE_FLAGS;
        MCIPROCESSFILE(&r);
        return r.result;
    }

    // Empty until the recorder has run, since a missing file reads as an empty string.
    std::string opened() const { return test::read_file(home.path / "opened.txt"); }
    std::string captured() const { return (home.path / "captured.wav").string(); }

    test::TempDir runtime, home, files;
    pid_t pid = -1;
};

}  // namespace

TEST_F(TunehostTest, AudioIsDecodedAndPlayedWholeAtItsPitch) {
    const fs::path wav = files.path / "tone.wav";
    test::write_file(wav, tone_wav(440, 0.5));
    ASSERT_EQ(process(wav.string()), 1);
    // The capture is read only once the status query gives 0, taken here as the end of playback.
    ASSERT_TRUE(wait_until([] { return MCIDEVCEQUERY(0, "status") == 0; }, 10000));
    double seconds = 0;
    const double hz = pitch_of(read_wav(test::read_file(captured())), &seconds);
    // About 220 rises in 0.5 seconds give 440; one rise missed at an edge shifts that by 2 Hz,
    // within the tolerance of 5.
    EXPECT_NEAR(hz, 440, 5);
    EXPECT_NEAR(seconds, 0.5, 0.02);
}

TEST_F(TunehostTest, ImagesGoToTheDesktopsApplicationAsOneArgument) {
    // Blanks, quotes and a command substitution: one argument, and nothing runs.
    const fs::path png = files.path / "a b \"q\" $(touch pwned).png";
    test::write_file(png, kPng);
    ASSERT_EQ(process(png.string()), 1);
    ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, 10000));
    EXPECT_EQ(opened(), png.string() + "\n");
    EXPECT_FALSE(fs::exists(home.path / "pwned"));
    EXPECT_FALSE(fs::exists(files.path / "pwned"));
}

TEST_F(TunehostTest, AnythingButMediaIsRefused) {
    test::write_file(files.path / "notes.wav", "just text, named like audio\n");
    test::write_file(files.path / "evil.png", "[Desktop Entry]\nType=Application\nExec=touch pwned\n");
    test::write_file(files.path / "real.png", kPng);
    test::write_file(files.path / "script.sh", "#!/bin/sh\ntouch pwned\n");
    // Nothing writes to the pipe, so a plain blocking open for reading would hang on it.
    mkfifo((files.path / "pipe.wav").c_str(), 0600);
    // The name says image, the target is a script.
    fs::create_symlink(files.path / "script.sh", files.path / "link.png");
    EXPECT_EQ(process((files.path / "notes.wav").string()), 0);
    EXPECT_EQ(process((files.path / "evil.png").string()), 0);
    EXPECT_EQ(process((files.path / "script.sh").string()), 0);
    EXPECT_EQ(process((files.path / "pipe.wav").string()), 0);
    EXPECT_EQ(process((files.path / "link.png").string()), 0);
    EXPECT_EQ(process((files.path / "missing.png").string()), 0);
    // Request 2: the file is still being written, so it is not opened yet.
    EXPECT_EQ(process((files.path / "real.png").string(), TUNE_DECODING), 0);
    // A name that does not end inside its field is refused, not cut.
    TuneFileRequest r{};
    r.request = TUNE_PROCESS_FILE;
    std::memset(r.name, 'a', sizeof r.name);
    MCIPROCESSFILE(&r);
    EXPECT_EQ(int32_t{r.result}, 0);  // a copy: the packed field is not aligned
    // Free texts are never taken as commands or names.
    EXPECT_EQ(MCIDEVCEPLAY(0, (files.path / "real.png").c_str()), 0);
    EXPECT_EQ(MCISOFTPLAY(1, "touch pwned"), 0);
    // Has to stand before the next request, which does open real.png.
    EXPECT_EQ(opened(), "");
    // Request 3 ends the decoding: now the file is shown.
    EXPECT_EQ(process((files.path / "real.png").string(), TUNE_DECODED), 1);
    EXPECT_TRUE(wait_until([&] { return !opened().empty(); }, 10000));
    EXPECT_EQ(opened(), (files.path / "real.png").string() + "\n");
}

TEST_F(TunehostTest, OneServerPerSessionAndItEndsOnMessageTwo) {
    // Inherits the same runtime directory, so it meets the first server there.
    const pid_t second = launch();
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // left the first in place
    EXPECT_EQ(MCIGETFILETYPECOUNT(0), 3);
    char types[TUNE_FILETYPE_SIZE];
    EXPECT_GT(MCIGETFILETYPE(types), 0);
    EXPECT_STREQ(types, "audio/*,video/*,image/*");

    MCISHUTDOWN(0);
    // Waits for the process to be gone, so the checks on its leftovers cannot come too early; pid
    // is then cleared for TearDown.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(runtime.path / "tvsuite-tunehost"));
    EXPECT_EQ(MCIGETFILETYPECOUNT(0), 0);
}
