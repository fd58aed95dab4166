/*
 * Holds the menus and the accelerator table as data written in code. Small helper functions make
 * the entries, and load_menu looks a menu up by name. Each table is a local static, built on the
 * first call and handed out by const reference, so callers share one copy and must not expect to
 * change it.
 */
#include "resources/menus.h"

#include <map>

namespace {

MenuItem item(int id, const char* text) { return MenuItem{id, text, {}, false, false}; }
MenuItem separator() { return MenuItem{}; }
// A popup carries id 0, since choosing it only opens its items. Popups can nest, as "&Close" does
// inside the "&File" popup of "pop".
MenuItem popup(const char* text, std::vector<MenuItem> items) { return MenuItem{0, text, std::move(items), false, false}; }

// A menu's top level may mix popups with plain items: "pop" ends with 5041 and 5900, which stand
// beside the popups.
const std::map<std::string, MenuTemplate>& menus() {
    static const std::map<std::string, MenuTemplate> table = {
        {"console",
         {popup("&File", {item(1005, "&Clear Console Window"), item(1051, "&View/hide Console Window"),
                          separator(), item(1037, "E&xit")}),
          popup("&Services", {item(1012, "FTP &Command Line"), item(1014, "Tarnvik &Mail"),
                              item(1013, "Tarnvik &News"), item(1016, "&Lpr"), separator(),
                              item(1017, "Tarnvik &Browser"), item(1018, "Tarnvik TCP/IP &Telnet"),
                              item(1019, "Tarnvik &FTP")}),
          popup("Se&tup", {item(1015, "&Servers"), item(1022, "&Console"), separator(),
                           item(1023, "&FTP Command Line"), item(1025, "Tarnvik &Mail"),
                           item(1024, "Tarnvik &News"), item(1027, "&Remote Printer"), separator(),
                           item(1035, "Select &Printer..."), item(1036, "Select &Font...")}),
          popup("&Help", {item(1900, "Help &Index"), separator(), item(1006, "&About...")})}},
        {"pop",
         {popup("&File", {item(5011, "&Open..."),
                          popup("&Close", {item(5012, "&Check for New Mail"), item(5013, "&No New Mail Check")}),
                          item(5014, "&Reset Mailbox"), item(5015, "Start &Mail Check..."),
                          item(5016, "&Stop Mail Check"), item(5017, "&Download new mail..."), separator(),
                          item(5018, "&Add Alias..."), item(5019, "M&essage Search..."), separator(),
                          item(5020, "E&xit")}),
          popup("&Edit", {item(5031, "&Copy")}),
          popup("&Setup", {item(5051, "&Font..."),
                           popup("&Printer", {item(5052, "Select &Printer..."), item(5053, "Select &Font...")}),
                           popup("&Color", {item(5060, "Foreground &Color..."), item(5061, "&Background Color...")})}),
          item(5041, "Write &Mail!"), item(5900, "&Help")}},
    };
    return table;
}

}  // namespace

const MenuTemplate& load_menu(const std::string& name) {
    // Static because the function returns a reference; a local would be gone by the time the
    // caller reads it.
    static const MenuTemplate none;
    // Names match exactly, case included: "console" is found, "Console" gives the empty menu.
    auto it = menus().find(name);
    return it == menus().end() ? none : it->second;
}

const std::vector<MenuItem>& console_system_menu_items() {
    static const std::vector<MenuItem> items = {item(1001, "Minimi&ze All"), item(1002, "R&estore All"),
                                                item(1003, "&Terminate All")};
    return items;
}

const std::vector<Accelerator>& accelerator_table_501() {
    // VK_DELETE stands here twice; the second member tells the two apart, true giving 4045 and
    // false 4046.
    static const std::vector<Accelerator> table = {
        {VK_HOME, true, 4041}, {VK_ADD, true, 4042}, {VK_SUBTRACT, true, 4043},
        {VK_DELETE, true, 4045}, {VK_DELETE, false, 4046},
    };
    return table;
}
