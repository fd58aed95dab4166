// INET.ACL as anyone who can write it left it, against fuzzed targets and users: every
// check answers, gives only the five rights, and a user no rule names is judged by the
// default alone.
#include "fuzz/fuzz_support.h"
#include "servers/access.h"
#include "shell/config.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    settings().data_dir = fuzz::scratch_dir();
    settings().servers.acl_allow_default = in.ConsumeBool();
    const std::string target = in.ConsumeRandomLengthString(512);
    const std::string user = in.ConsumeRandomLengthString(64);
    fuzz::put_file(acl_file_path(), in.ConsumeBytesAsString(in.remaining_bytes()));
    PermissionSet p = 0xFF;
    const bool allowed = acl_check(target, user, p, "/srv/ftp");
    fuzz::check((p & ~PERM_ALL) == 0, "only the five rights", target);
    // A name no line can hold is named by no rule.
    PermissionSet q = 0;
    const bool stranger = acl_check(target, std::string("\n\x01 nobody"), q, "/srv/ftp");
    fuzz::check(stranger == settings().servers.acl_allow_default && q == PERM_ALL, "the default decides for strangers",
                target);
    (void)allowed;
    return 0;
}
