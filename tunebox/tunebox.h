/* TUNEBOX: the library between programs and the sound server, tunehost.
 *
 * The sound server registers by listening on a local socket in the user's runtime
 * directory (its "window"); every forwarding export sends one request frame there and
 * returns the server's answer. Without a server, or without an answer within a few
 * seconds, a request returns 0 and nothing is reported. No Qt, C linkage.
 */
#ifndef TVSUITE_TUNEBOX_H
#define TVSUITE_TUNEBOX_H

#include <stdint.h>

#if defined(__GNUC__)
#define TUNEBOX_API __attribute__((visibility("default")))
#else
#define TUNEBOX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Requests of the file request record. */
#define TUNE_PROCESS_FILE 1  /* play or show the named file */
#define TUNE_DECODING 2      /* the named file is being decoded now */
#define TUNE_DECODED 3       /* the decoding announced with request 2 has ended */
#define TUNE_FLAGS 0x81      /* what the main program always sets */
#define TUNE_NAME_SIZE 256
#define TUNE_BAD_DEVICE (-57854)
#define TUNE_FILETYPE_SIZE 256 /* the buffer MCIGETFILETYPE fills */

/* Message numbers of the sound server. */
#define TUNE_MSG_DESTROY 2
#define TUNE_MSG_SOFTPLAY 1124
#define TUNE_MSG_INIPLAY 1125
#define TUNE_MSG_FILEPLAY 1126
#define TUNE_MSG_DEVICECLOSE 1139
#define TUNE_MSG_PROCESSFILE 1141
#define TUNE_MSG_FILETYPECOUNT 1142
#define TUNE_MSG_FILETYPE 1143

#pragma pack(push, 1)
typedef struct TuneFileRequest {
    uint8_t request;              /* offset 0 */
    char name[TUNE_NAME_SIZE];    /* offset 1, zero-terminated */
    int32_t result;               /* offset 257, written by the sound server */
    uint8_t flags;                /* offset 261 */
    uint8_t reserved[14];         /* offset 262 */
} TuneFileRequest;
#pragma pack(pop)

TUNEBOX_API int32_t MCIINIT(void);
TUNEBOX_API uint32_t MCISETHWND(uint32_t window);
TUNEBOX_API int32_t MCIINCSTARTCNT(void);
TUNEBOX_API int32_t MCIDECSTARTCNT(void);
TUNEBOX_API int32_t MCISTARTUP(void);
TUNEBOX_API int32_t MCISHUTDOWN(int32_t code);
TUNEBOX_API void MCISETERROR(int32_t code, const char* text);
TUNEBOX_API int32_t MCIGETERROR(char* buffer, int32_t size);
TUNEBOX_API int32_t MCISOFTPLAY(int32_t number, const char* text);
TUNEBOX_API int32_t MCIINIPLAY(int32_t ignored, int32_t number, int32_t value);
TUNEBOX_API int32_t MCIFILEPLAY(const char* file_name);
TUNEBOX_API int32_t MCIDEVCEPLAY(int32_t device_type, const char* text);
TUNEBOX_API int32_t MCIDEVCEQUERY(int32_t device_type, const char* text);
TUNEBOX_API int32_t MCIDEVICECLOSE(int32_t number);
TUNEBOX_API int32_t MCIPROCESSFILE(TuneFileRequest* request);
TUNEBOX_API int32_t MCIGETFILETYPECOUNT(int32_t number);
/* buffer holds TUNE_FILETYPE_SIZE bytes */
TUNEBOX_API int32_t MCIGETFILETYPE(char* buffer);
TUNEBOX_API int32_t MCICHECKFILE(const char* extension);
TUNEBOX_API int32_t MCIEXTLIST(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
