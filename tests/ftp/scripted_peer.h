// A scripted FTP server on 127.0.0.1 that runs in its own thread with plain blocking
// sockets: it sends what the script says, records every byte the client sends, and opens
// data connections to the address of the client's last PORT command.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ftptest {

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Script steps, run in order once the client has connected.
    ScriptedPeer& send(const std::string& bytes);     // on the control connection
    ScriptedPeer& expect(const std::string& line);    // one client line, "\r\n" included
    ScriptedPeer& send_data(const std::string& bytes);  // connect to the PORT address, send, close
    ScriptedPeer& send_data_held(const std::string& bytes);  // the same, but the data connection
                                                      // stays open until the client closes it
    ScriptedPeer& receive_data();                     // connect, read to the end (into received)
    ScriptedPeer& close();                            // close the control connection
    ScriptedPeer& wait_for_close();                   // read until the client closes
    ScriptedPeer& expect_any();                       // one client line, whatever it is
    ScriptedPeer& expect_port();                      // "PORT 127,0,0,1,h,l": any free port
    ScriptedPeer& hold();                             // waits until release() is called
    // Passive mode: opens a listener on 127.0.0.1 and sends `reply` with "{port}" (EPSV) or
    // "{p1},{p2}" (PASV) filled in; the next data step accepts there instead of connecting.
    ScriptedPeer& send_passive_reply(const std::string& reply);
    void release() { released_ = true; }
    // Data connections go to this port instead of the last PORT's (sendport off).
    void use_data_port(int port) { data_port_ = port; }

    // Splits the control output once, before byte `at` of everything sent (-1: never).
    void split_control_output_at(long at) { split_at_ = at; }
    long control_output_size() const;

    int port() const { return port_; }
    void start();
    // Waits for the script to end (the client must have done its part).
    void finish();

    // What the client sent on the control connection, and the data it sent.
    std::string transcript() const;
    std::string received() const;
    // The client closed a held data connection (send_data_held) before the peer's time-out.
    bool data_closed_by_client() const { return data_closed_by_client_; }
    // Lines that differed from the script ("expected ... got ...").
    std::vector<std::string> mismatches() const;

private:
    struct Step {
        enum Kind { Send, Expect, ExpectAny, ExpectPort, SendData, SendDataHeld, ReceiveData, Close, WaitClose, Hold, PassiveReply } kind;
        std::string bytes;
    };
    void run();
    bool run_step(const Step& step);
    void send_control(const std::string& bytes);
    bool read_line(std::string& line);
    int connect_data();

    std::vector<Step> steps_;
    int listener_ = -1;
    int control_ = -1;
    int port_ = 0;
    long split_at_ = -1;
    long sent_ = 0;
    std::string pending_;  // read ahead of the current line
    std::string transcript_;
    std::string received_;
    std::vector<std::string> mismatches_;
    std::string last_port_line_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> data_closed_by_client_{false};
    int data_port_ = 0;
    int passive_listener_ = -1;
};

}  // namespace ftptest
