// The program's string table: every message, caption, label and fixed protocol text that
// is addressed by number. Texts are kept exactly as the program shows or sends them.
#include "platform/strings.h"

#include <iterator>
#include <string_view>
#include <unordered_map>

namespace {

// One row of the compile-time table. Using string_view instead of std::string lets the whole array
// be constexpr, so its order can be checked while compiling.
struct Entry {
    // The number callers pass to load_string. Gaps are allowed: 213 is followed by 215, and asking
    // for 214 gives the empty text. Only the numbers must be unique; 202 and 209 carry the same
    // words.
    int id;
    // Points at a string literal, which lives as long as the program. Some rows depend on others:
    // the boundary named in 501 is repeated in 506 and 507, where MIME wants it after "--" and,
    // for the closing one, also before "--", so all three must change together. Rows 614 and 615
    // are the two halves around a quoted path, and 630 to 633 form one multi-line FTP reply that
    // opens with "214-" and ends with "214 ". Protocol rows carry their own CR LF, because
    // ftpd::reply sends the text as it stands. A %s is a place for the caller's argument, so
    // adding or removing one means changing the callers too.
    std::string_view text;
};

// Sorted by id, one entry a line.
constexpr Entry kEntries[] = {
    {100, "Tarnvik Internet Utilities"},
    {101, "Tarnvik Internet Utilities Message"},
    {102, "Tarnvik Internet Utilities Error"},
    {103, "..\\browser\\tvbrowse.exe"},
    {104, "..\\tarnvik.exe"},
    {105, "..\\tarn_ip\\tvip_ftp.exe"},
    {150, "Tarnvik FTP Command Line"},
    {151, "Tarnvik Newsreader"},
    {152, "Tarnvik Mail"},
    {153, "Remote Printer"},
    {154, "Tarnvik Browser"},
    {155, "Tarnvik TCP/IP Telnet"},
    {156, "Tarnvik FTP"},
    {200, "Your console logfile has become quite large.  Do you want to erase it and start a new logfile?"},
    {201, "There is no default printer!  Would you like to select one now?"},
    {202, "Please wait for background mail check to finish!"},
    {203, "New mail has arrived!"},
    {204, "OK to terminate FTP session?"},
    {205, "OK to terminate News session?"},
    {206, "OK to terminate Mail session?"},
    {207, "Closing now may damage your mailbox!  Continue anyway?"},
    {208, "Already connected."},
    {209, "Please wait for background mail check to finish!"},
    {210, "Message display truncated!  Use 'Save' to see entire message."},
    {211, "This message includes the binary file: %s  Do you want to view this file now?"},
    {212, "This message includes the binary file: %s  Do you want to run this file now?"},
    {213, "This message includes the binary file: %s"},
    {215, "No messages meet the selection criteria of: %s"},
    {250, "Tarnvik News would like to delete expired articles from your hard disk.  OK to proceed?"},
    {251, "No newsgroup selected.  Select a newsgroup and try again."},
    {252, "OK to purge this newsgroup %s?"},
    {253, "OK to unsubscribe from this newsgroup %s?"},
    {254, "There are no articles available in this newsgroup %s!"},
    {255, "There is no article selected!"},
    {256, "Article display truncated!"},
    {258, "Entry must be greater than zero!"},
    {259, "There is no newsgroup list on your PC.  Do you want to download one now?"},
    {260, "Your newsgroup list is more than two weeks old.  Do you want to download one now?"},
    {261, "No articles meet selection criteria!"},
    {262, "Unable to locate all the parts for '%s'  Retrive the article(s) anyway?"},
    {263, "No newsgroups are selected to subscribe to.  Select a newsgroups to subscribe to or select Cancel."},
    {264, "The news server timed out!  Would you like to retry?"},
    {275, "Not Connected!"},
    {276, "No subdirectories found!"},
    {277, "No files found!"},
    {278, "SMTP is presently sending a message for another client!  Please wait for this process to complete, then try again."},
    {279, "Please enter a hostname for SMTP!"},
    {280, "Host name and Queue name must be specified!"},
    {281, "Your PC must have a host name in order to use 'lpr'!"},
    {282, "The printer is not available right now.  Please try again later."},
    {283, "Do you want to make '%s' the default printer?"},
    {284, "Do you want to make '%s' the default font?"},
    {300, "Unable to initialize Tarnvik Internet Utilities"},
    {301, "Unable to create message queue!"},
    {302, "Unable to register Tarnvik Console window class!"},
    {303, "Unable to register Tarnvik Mail window class"},
    {304, "Unable to create timer for background mail check!"},
    {305, "Unable to connect to POP3 server!"},
    {306, "Out of memory. Close down other applications and try again."},
    {307, "Unable to connect to %s"},
    {308, "Unable to access mailbox!  Server response is: %s"},
    {309, "Server refused 'STAT' command!  Response is: %s"},
    {310, "Error on 'LIST' command"},
    {311, "Server refused 'TOP' command!  Response is: %s"},
    {312, "Error while processing 'TOP' command!"},
    {313, "Unable to open '%s'.  Check the disk drive and try again."},
    {314, "Error on 'RETR' command!  Response is: %s"},
    {316, "Server refused 'RSET' command!  Response is: %s"},
    {317, "Unable to start background mail check!"},
    {318, "'XTND XMIT' command failed!  Do you want to try SMTP?"},
    {319, "Error sending mail message!"},
    {320, "The background mail-check process has encountered an error.  No further attempts will be made to check for new mail!"},
    {321, "Unable to open local mailbox at path: %s"},
    {322, "Please enter a filename and then press OK."},
    {323, "There are no other local mailboxes to which this message can be moved!"},
    {324, "Unable to determine message number!"},
    {325, "Unable to start the editor %s"},
    {326, "Destination mailbox doesn't exist!"},
    {327, "Error on attempt to move message!"},
    {328, "Unable to load the message: %s"},
    {350, "Unable to register Tarnvik News window class"},
    {351, "Unable to connect to %s"},
    {352, "The News Server '%s' is not accepting connections at this time!"},
    {353, "Your killfile has grown quite large.  You may want to edit it and remove unneeded entries."},
    {354, "Your killfile has not been edited in quite some time.  You may want to review it and remove unneeded entries."},
    {355, "Connection lost!"},
    {356, "Unable to open new connection to News Server!"},
    {357, "Error on STAT command. Unable to retrieve article."},
    {358, "Error on ARTICLE command. Unable to retrieve article."},
    {359, "Error on BODY command. Unable to retrieve article."},
    {360, "Unable to retrieve article"},
    {361, "Unable to access the newsgroup %s!"},
    {362, "A timeout has occurred on your attempt to post an article!"},
    {363, "Unable to establish posting connection to server!"},
    {364, "The news server has rejected your article!"},
    {365, "Unable to post article!"},
    {367, "Unable to download newsgroup list!"},
    {369, "Unable to scan newsgroup!"},
    {371, "No recipient specified for mail message!"},
    {373, "Unable to open clipboard!"},
    {374, "No clipboard text data available!"},
    {375, "lpr daemon would not accept print job"},
    {376, "lpr daemon would not accept data file!"},
    {377, "lpr_get_file_size() error"},
    {378, "lpr_send_data_file: GlobalLock() error"},
    {379, "lpr_send_data_file: command NAK error"},
    {380, "lpr_send_ctrl_file: command NAK error"},
    {381, "Unable to select the default printer!"},
    {382, "Unable to start print job!"},
    {383, "Unable to create device context for printer!"},
    {384, "Unable to create directory: '%s'"},
    {385, "Unable to Empty Clipboard!"},
    {400, "Common dialog box error #%s"},
    {500, "Mime-Version: 1.0\r\n"},
    {501, "Content-Type: multipart/mixed; boundary=zyxwvutsrqponmlkjihgfedcba\r\n"},
    {502, "Content-Type: text/plain; charset=\"us-ascii\"\r\n"},
    {503, "Content-Transfer-Encoding: Base64\r\n"},
    {504, "Content-Transfer-Encoding: 7Bit\r\n"},
    {505, "Content-Transfer-Encoding: 8Bit\r\n"},
    {506, "\r\n--zyxwvutsrqponmlkjihgfedcba\r\n"},
    {507, "\r\n--zyxwvutsrqponmlkjihgfedcba--\r\n\r\n"},
    {602, "221 Goodbye. \r\n"},
    {603, "200 PORT command successful.\r\n"},
    {605, "226 Transfer complete.\r\n"},
    {606, "200 Type set to A, ASCII transfer mode.\r\n"},
    {607, "200 Type set to I, binary transfer mode.\r\n"},
    {608, "500 Command not understood.\r\n"},
    {609, "200 Okay.\r\n"},
    {610, "230 Guest login OK, access restrictions apply.\r\n"},
    {611, "550 File unavailable.\r\n"},
    {612, "501 Directory not present or syntax error.\r\n"},
    {613, "250 CWD command successful.\r\n"},
    {614, "257 \""},
    {615, "\" is the current directory.\r\n"},
    {616, "501 File not found.\r\n"},
    {617, "504 Parameter not accepted not implemented.\r\n"},
    {618, "200 Stru F, file structure.\r\n"},
    {619, "200 Mode S, stream mode.\r\n"},
    {620, "202 Allocate and Account not required for this server.\r\n"},
    {621, "501 Cannot open file to write, check for valid name.\r\n"},
    {622, "530 USER and PASS required.\r\n"},
    {624, "530 Login failed.\r\n"},
    {627, "552 Disk write error, probably disk full.\r\n"},
    {628, "501 CWD command not allowed.\r\n"},
    {629, "331 Guest login OK, please send real ident as password.\r\n"},
    {630, "214-Tarnvik Internet Utilities FTP server, supported commands:\r\n"},
    {631, "    USER  PORT  RETR  ALLO  PASS  STOR  CWD  XCWD  XPWD  LIST  NLST\r\n"},
    {632, "    HELP  QUIT  MODE  TYPE  STRU  ACCT  NOOP CDUP  DELE\r\n"},
    {633, "214 End of Command List\r\n"},
    {634, "550 Permission denied.\r\n"},
    {635, "250 DELE command successful.\r\n"},
    {636, "501 DELE command failed.\r\n"},
    {637, "250 MKD command successful.\r\n"},
    {638, "550 MKD command failed.\r\n"},
    {639, "250 RMD command successful.\r\n"},
    {640, "550 RMD command failed.\r\n"},
};

// Compares each id with the one before it, which is enough to prove the whole table ascending.
// Being constexpr, it can run inside the static_assert below and costs nothing at run time.
constexpr bool sorted_by_id() {
    // Starts at 1 because the body reads entry i - 1. The test uses >=, so equal neighbours fail
    // as well as reversed ones: 213 then 215 passes, 213 then 213 does not.
    for (std::size_t i = 1; i < std::size(kEntries); ++i)
        if (kEntries[i - 1].id >= kEntries[i].id) return false;
    return true;
}
// Stops the build when a row is added in the wrong place or an id is used twice. Without it a
// repeated id would go unnoticed, since emplace in table() keeps the first text and ignores the
// second. The lookup itself goes through a hash map and does not rely on the order.
static_assert(sorted_by_id(), "string table ids must be unique and ascending");

// The run-time form of kEntries, from id to std::string. It exists so that load_string can find an
// id quickly and return a reference to a real string, whose c_str() is null-terminated as
// printf-style callers need.
const std::unordered_map<int, std::string>& table() {
    // The lambda runs once, on the first call, and C++ makes that initialization safe when threads
    // arrive together. Building on demand also lets code that runs during static initialization
    // ask for a text. The map is const afterwards, so references into it hold until the program
    // shuts down.
    static const std::unordered_map<int, std::string> strings = [] {
        std::unordered_map<int, std::string> m;
        // Makes room for every row at once, so the map does not rehash while it is filled.
        m.reserve(std::size(kEntries));
        // Copies the text out of the literal into a string the map owns.
        for (const Entry& e : kEntries) m.emplace(e.id, std::string(e.text));
        return m;
    }();
    return strings;
}

}  // namespace

// Returns the text for an id, or an empty string for an id the table lacks; nothing is logged or
// thrown, so a mistyped number shows up only as missing text. For example, 602 gives the goodbye
// line, while 404 lies in the gap between 400 and 500 and gives "". The reference can be kept, as
// neither the map nor the empty string changes.
const std::string& load_string(int id) {
    // Static so that the reference returned for an unknown id stays valid after the call.
    static const std::string none;
    const auto& strings = table();
    // Uses find because the map is const; operator[] would insert an empty entry for each unknown
    // id.
    auto it = strings.find(id);
    return it == strings.end() ? none : it->second;
}
