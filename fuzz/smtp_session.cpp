// The SMTP server's session over arbitrary client bytes, split where the fuzzer says: the
// session never fails, answers every complete line with whole replies, keeps what it stores
// inside the recipients' folders, and a message is published whole or not at all.
#include "fuzz/fuzz_support.h"
#include "servers/smtp_session.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string& save_dir() {
    static const std::string dir = [] {
        const std::string d = fuzz::scratch_dir() + "/mail";
        fs::create_directories(d + "/bob");
        fs::create_directories(d + "/alice");
        return d;
    }();
    return dir;
}

// Every reply line is "ddd" + (' ' or '-') + text + CR LF.
void check_replies(const std::string& replies) {
    std::size_t pos = 0;
    while (pos < replies.size()) {
        const std::size_t end = replies.find("\r\n", pos);
        fuzz::check(end != std::string::npos, "replies end with CR LF", replies.substr(pos, 80));
        const std::string line = replies.substr(pos, end - pos);
        fuzz::check(line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                        std::isdigit(static_cast<unsigned char>(line[1])) &&
                        std::isdigit(static_cast<unsigned char>(line[2])) && (line[3] == ' ' || line[3] == '-'),
                    "a reply line is a code and text", line);
        fuzz::check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos,
                    "no line break inside a reply", line);
        pos = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    smtpd::SessionConfig c;
    c.host_name = "mx.test";
    c.save_dir = save_dir();
    c.data_dir = fuzz::scratch_dir();
    c.peer_address = "127.0.0.1";
    c.max_size = 4096;
    c.max_recipients = 4;
    std::size_t delivered = 0;
    {
        smtpd::Session s(c, [](const std::string&) {}, [&](const smtpd::Delivered& d) {
            delivered += d.recipients.size();
            for (const smtpd::Recipient& r : d.recipients)
                fuzz::check(r.directory.rfind(save_dir() + "/", 0) == 0, "delivered below the save directory",
                            r.directory);
        });
        while (in.remaining_bytes() > 0 && !s.closing()) {
            const std::string piece = in.ConsumeRandomLengthString(512);
            std::string replies;
            s.feed(piece.data(), piece.size(), replies);
            check_replies(replies);
        }
        s.connection_lost();
    }
    // Nothing but whole, published messages is left, and no folder was made.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(save_dir())) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        fuzz::check(name.rfind("~mai", 0) == 0 && name.size() == 12, "only message files are left", name);
        ++files;
        fs::remove(e.path());
    }
    fuzz::check(files == delivered, "one file per delivered copy", std::to_string(files));
    for (const auto& e : fs::directory_iterator(save_dir())) {
        const std::string name = e.path().filename().string();
        fuzz::check(name == "bob" || name == "alice", "no folder made for a name a peer sent", name);
    }
    return 0;
}
