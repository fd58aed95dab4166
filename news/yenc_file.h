// yEnc binaries of the articles being read, decoded into files in the save directory. The
// parts of one file (read one after the other, in any order) are joined by the places their
// "=ypart" lines give; a damaged part is reported in the article text.
#pragma once

#include "mail/mime/yenc.h"

#include <functional>
#include <string>

class YencFile {
public:
    YencFile() = default;
    // A copy never shares the open file: it starts with none (the display it belongs to is
    // copied only to be reset).
    YencFile(const YencFile&) {}
    YencFile& operator=(const YencFile& other) {
        if (this != &other) close();
        return *this;
    }
    ~YencFile();
    // One body line of an article in plain text. True when it was yEnc (not to be shown);
    // notice then holds a line for the reader when something went wrong or a file is done.
    // viewer(2, path) when a file starts, viewer(3, path) when its last part ended.
    bool take_line(const std::string& line, const std::string& savedir,
                   const std::function<void(int, const std::string&)>& viewer, std::string& notice);
    // The article ended: a part without "=yend" is reported.
    void end_article(std::string& notice);
    void close();
    bool extracted() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    bool start(const std::string& savedir, std::string& notice);
    YencDecoder decoder_;
    YencFileCheck check_;
    std::string name_;  // of the file open
    std::string path_;
    long parts_done_ = 0;
    int fd_ = -1;
    std::string data_;
};
