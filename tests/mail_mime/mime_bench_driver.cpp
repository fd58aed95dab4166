// Our side of bench/mime-decode: shows one message file the way the mail window does
// (display mode, attachments decoded into a folder). Usage: mime_bench_driver MESSAGE DIR
#include "mail/mime/message_line.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MESSAGE SAVE_DIR\n", argv[0]);
        return 2;
    }
    MessageProcessor p;
    p.save_dir = argv[2];
    if (!message_process_file(p, argv[1], MessageMode::Display)) {
        std::perror(argv[1]);
        return 1;
    }
    for (const std::string& a : p.attachments) std::printf("%s\n", a.c_str());
    return p.attachments.empty() ? 1 : 0;
}
