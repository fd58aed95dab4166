// Host texts as users type them and the dialogs hand them on: PARSE_IPADDR and the host
// cache take any text without a fault, and the cache finds what it added.
#include "socktbl/socktbl.h"
#include "fuzz/fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string first = in.ConsumeRandomLengthString(200);
    const std::string second = in.ConsumeRemainingBytesAsString();
    const std::string a = first.c_str(), b = second.c_str();  // the C interface sees up to a NUL

    unsigned char parts[4] = {};
    const int count = PARSE_IPADDR(a.c_str(), parts);
    fuzz::check(count == -1 || (count >= 1 && count <= 4), "PARSE_IPADDR counts 1 to 4 parts or fails", a);
    if (a.size() > 20) fuzz::check(count == -1, "a text over 20 characters is no address", a);

    HostEntry* ea = SHOSTADD(a.c_str());
    fuzz::check(ea != nullptr, "every text gets an entry", a);
    fuzz::check(std::strlen(ea->name) <= HOST_NAME_SIZE - 1, "names fit their field", a);
    fuzz::check(SHOSTADD(a.c_str()) == ea, "the same text finds its entry again", a);
    // (A dotted text matches any entry with its address bytes, even a name not yet resolved,
    // whose address is still 0.0.0.0: so only the first text is looked up again.)
    HostEntry* eb = SHOSTADD(b.c_str());
    fuzz::check(eb != nullptr, "every text gets an entry", b);
    int listed = 0;
    for (HostEntry* e = SGETFIRSTHOST(); e; e = SGETNEXTHOST()) ++listed;
    fuzz::check(listed == (ea == eb ? 1 : 2), "the list holds each entry once", a + " / " + b);
    SFREEMPLIST();
    fuzz::check(SGETFIRSTHOST() == nullptr, "a freed cache is empty");
    return 0;
}
