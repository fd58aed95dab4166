// Saved mail passwords in the desktop keyring (Secret Service through libsecret), with
// the attributes desktop tools show for network passwords (protocol "pop3", server, user,
// port). The calls are asynchronous: while the keyring answers (or the desktop asks the
// user to unlock it) the program's messages keep flowing.
//
// There is no other place for a password: without a keyring nothing is saved and one
// console line says so.
#pragma once

#include "mail/mailbox_defs.h"

#include <string>
#include <vector>

enum class KeyringResult { Ok, NotFound, Unavailable };

// protocol is the attribute desktop tools show ("pop3" for mail, "nntp" for news).
KeyringResult keyring_store_password(const std::string& host, int port, const std::string& user,
                                     const std::string& password, const char* protocol = "pop3");
KeyringResult keyring_lookup_password(const std::string& host, int port, const std::string& user,
                                      std::string& password, const char* protocol = "pop3");
KeyringResult keyring_clear_password(const std::string& host, int port, const std::string& user,
                                     const char* protocol = "pop3");

// Passwords found scrambled in an old mailbox.rc go into the keyring (port is [pop] port),
// and the file is rewritten with " " in their place; the passwords stay in the definitions
// for this run. The number moved into the keyring.
int mailbox_passwords_migrate(std::vector<MailboxDef>& defs, const std::string& rc_path, int port);

// How long a keyring call may take before it is given up (tests only; 0: the default).
void keyring_set_timeout_for_tests(unsigned ms);
