/* SOCKTBL: the program-wide socket-slot table and host cache.
 *
 * Every connection of every subsystem is named by a slot number 0..NPORTS-1; the
 * communications layer stores its socket here and everyone else asks by slot.
 * The host cache remembers every host the program has connected to, newest first.
 * The library does no networking and is used from the main thread only.
 */
#ifndef TVSUITE_SOCKTBL_H
#define TVSUITE_SOCKTBL_H

#include <stdint.h>

#if defined(__GNUC__)
#define SOCKTBL_API __attribute__((visibility("default")))
#else
#define SOCKTBL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define NPORTS 64

/* Host entry states. */
#define HOST_NAME_ONLY 1 /* name known, address not yet resolved */
#define HOST_RESOLVED 70 /* address holds the IPv4 address */

#define HOST_NAME_SIZE 128 /* name field, so at most 127 characters */

/* Slot origins. */
#define SLOT_OUTGOING 0
#define SLOT_LISTENING 1 /* also the connection accepted on a listening socket */

/* Slot status. */
#define SLOT_NOT_CONNECTED 0
#define SLOT_CONNECTED 1

typedef struct HostEntry HostEntry;

/* Handed out by pointer; callers store the resolved address and state in place. */
struct HostEntry {
    char name[HOST_NAME_SIZE]; /* host name or dotted address as given */
    uint32_t address;          /* network byte order; valid when state == HOST_RESOLVED */
    int16_t entry_number;      /* 1, 2, 3, ... in order of addition */
    int16_t state;             /* HOST_NAME_ONLY or HOST_RESOLVED */
    int16_t hidden;            /* non-zero: not offered in host lists */
    HostEntry* next;           /* next older entry, or null */
};

/* One connection. Owned by the library; callers reach it only through the functions. */
typedef struct SocketSlot {
    HostEntry* machine; /* remote host of an outgoing connection, else null */
    uint32_t config;    /* caller-defined */
    uint32_t window;    /* owner window of the slot's notifications (Hwnd) */
    int origin;         /* SLOT_OUTGOING or SLOT_LISTENING */
    int port_number;    /* local port bound, 0 when not bound */
    int sd;             /* socket descriptor, -1 once closed */
    int status;         /* SLOT_NOT_CONNECTED or SLOT_CONNECTED */
    uint32_t alarm;     /* tick-count deadline set by the caller */
    int mode;           /* caller-defined; the program creates slots with mode 1 */
    int dp_flag;        /* data pending, set by the communications layer */
} SocketSlot;

/* Slot table. Getters of status, descriptor, origin, port number and mode answer -1
 * for a slot that is not a socket; the other getters answer 0. SSETSOCKETMODE answers
 * 0 / -1, every other setter 1 / 0. */
SOCKTBL_API int SINITSOCKETS(void);
SOCKTBL_API int ISSOCKET(int slot);
SOCKTBL_API int SCREATESOCKET(int slot, uint32_t window, HostEntry* machine, uint32_t config,
                              int origin, int port_number, int sd, int mode);
SOCKTBL_API int SDESTROYSOCKET(int slot);

SOCKTBL_API uint32_t SGETSOCKETWINDOW(int slot);
SOCKTBL_API int SSETSOCKETWINDOW(int slot, uint32_t window);
SOCKTBL_API HostEntry* SGETSOCKETMACHINE(int slot);
SOCKTBL_API int SSETSOCKETMACHINE(int slot, HostEntry* machine);
SOCKTBL_API uint32_t SGETSOCKETCONFIG(int slot);
SOCKTBL_API int SSETSOCKETCONFIG(int slot, uint32_t config);
SOCKTBL_API int SGETSOCKETSTATUS(int slot);
SOCKTBL_API int SSETSOCKETSTATUS(int slot, int status);
SOCKTBL_API int SGETSOCKETSD(int slot);
SOCKTBL_API int SSETSOCKETSD(int slot, int sd);
SOCKTBL_API int SGETSOCKETORIGIN(int slot);
SOCKTBL_API int SGETSOCKETPORTNUM(int slot);
SOCKTBL_API int SGETSOCKETMODE(int slot);
SOCKTBL_API int SSETSOCKETMODE(int slot, int mode);
SOCKTBL_API uint32_t SGETSOCKETALRM(int slot);
SOCKTBL_API int SSETSOCKETALRM(int slot, uint32_t deadline);
SOCKTBL_API int SGETSOCKETDPFLAG(int slot);
SOCKTBL_API int SSETSOCKETDPFLAG(int slot, int flag);

/* SCREATESOCKET's warnings go to this procedure; null restores the default, which
 * writes "caption: text" to standard error. */
typedef void (*SocktblWarningProc)(const char* text, const char* caption);
SOCKTBL_API void SSETWARNINGPROC(SocktblWarningProc proc);

/* Host cache. SHOSTADD finds or adds the entry for a host name (compared without
 * regard to case) or a dotted address (compared by its four bytes); null on failure.
 * Texts longer than 127 characters are cut to 127. */
SOCKTBL_API HostEntry* SHOSTADD(const char* host);
SOCKTBL_API HostEntry* SGETFIRSTHOST(void);
SOCKTBL_API HostEntry* SGETNEXTHOST(void);
SOCKTBL_API void SFREEMPLIST(void);

/* Parses up to four dotted decimal parts into out (each part's low 8 bits); returns
 * the number of parts parsed, or -1 for a text over 20 characters or a non-digit. */
SOCKTBL_API int PARSE_IPADDR(const char* text, unsigned char out[4]);

#ifdef __cplusplus
}
#endif

#endif
