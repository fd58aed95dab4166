// Drives the lpr dialog the way a user does, by control numbers, in the test's private
// namespaces: the dialog prints to 127.0.0.1 port 515, where the test's daemon listens.
#pragma once

#include "lpr/lpr_dialog.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lprtest {

class LprDialogTest : public ::testing::Test {
protected:
    // The host name the lpr client learns; the short form goes into control files.
    static constexpr const char* kHostName = "printhost.example.org";

    void SetUp() override;
    void TearDown() override;

    // Opens the dialog as the console's lpr command does; settings().lpr is read then.
    void open_dialog(const std::string& host = "127.0.0.1", const std::string& queue = "lp",
                     const std::string& user = "tester");
    // Types into a field (the dialog hears EN_CHANGE as from the keyboard).
    void type(int id, const std::string& text);
    void click(int id);
    // The console's slot poll (sync dispatch), stopped to hold a connection in the making.
    void start_polling();
    void stop_polling();
    // Waits until nothing is printing or waiting to print; false after the safety net.
    bool wait_until_idle();
    // Prints what the file name field holds and waits for the end.
    void print_file(const std::string& names);

    std::string status() const;
    std::vector<std::string> box_texts() const;
    bool logged(const std::string& text) const;
    std::string file(const std::string& name, const std::string& bytes);

    test::TempDir dir;
    std::filesystem::path old_cwd;
    Hwnd dlg = 0;
    Hwnd poller = 0;
    std::vector<std::string> log;
};

}  // namespace lprtest
