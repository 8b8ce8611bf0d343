/* A small HTTP request object with numbered options, over libcurl. */
#ifndef VTUX_HTTPLIB_H
#define VTUX_HTTPLIB_H

#include <stddef.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Results of the HTTP classes. */
typedef int HTTPLibRet;
#define HTTPLIB_OK             0
#define HTTPLIB_ENORESOURCES  -2
#define HTTPLIB_EFAILED       -100
#define HTTPLIB_EOPTION       -1000
#define HTTPLIB_EVALUE        -1001
#define HTTPLIB_ESERVER       -1002
#define HTTPLIB_EPATH         -1003
#define HTTPLIB_ENODEST       -1004
#define HTTPLIB_EMETHOD       -1005
#define HTTPLIB_EPROXY        -1006
#define HTTPLIB_ECONNECT      -1007
#define HTTPLIB_EHTTP         -1008
#define HTTPLIB_EWRITE        -1009
#define HTTPLIB_EREAD         -1010
#define HTTPLIB_ETIMEOUT      -1011
#define HTTPLIB_ERECV         -1012
#define HTTPLIB_ESEND         -1013
#define HTTPLIB_ESTOPPED      -1014
#define HTTPLIB_ELOGIN        -1015
#define HTTPLIB_E400          -1016
#define HTTPLIB_E403          -1017
#define HTTPLIB_E404          -1018
#define HTTPLIB_E202          -1019
#define HTTPLIB_EEMPTY        -1022
/* The body passed the bound set with OPT_MaxBody. */
#define HTTPLIB_ETOOLARGE     -1023

/* Option numbers of HTTPLibSetOption. */
enum HTTPLibOption {
    OPT_Debug = 0,
    OPT_Server = 1,
    OPT_Path = 2,
    OPT_Method = 3,
    OPT_HttpAuth = 4,
    OPT_Proxy = 5,
    OPT_ProxyAuth = 6,
    OPT_HeaderFn = 7,
    OPT_HeaderFnCtx = 8,
    OPT_ReadFn = 9,
    OPT_ReadFnCtx = 10,
    OPT_WriteFn = 11,
    OPT_WriteFnCtx = 12,
    OPT_UserAgent = 13,
    OPT_Header = 14,
    OPT_Https = 15,
    OPT_IgnoreSSL = 16,
    OPT_Redirect = 17,
    OPT_KeepAlive = 18,
    OPT_Server_W = 19,
    OPT_Path_W = 20,
    OPT_Method_W = 21,
    OPT_HttpAuth_W = 22,
    OPT_Proxy_W = 23,
    OPT_ProxyAuth_W = 24,
    OPT_UserAgent_W = 25,
    OPT_Header_W = 26,
    OPT_ConnectTimeout = 27,
    OPT_IOTimeout = 28,
    /* Points at a long long: the most body bytes the next Perform may take
     * (a negative value: no bound). A body that announces or brings more
     * ends the transfer with HTTPLIB_ETOOLARGE. The bound holds for one
     * Perform, as the extra header lines do. */
    OPT_MaxBody = 29
};

#define HTTP_FLAG_HTTPS      1u
#define HTTP_FLAG_IGNORE_SSL 2u
#define HTTP_FLAG_REDIRECT   4u
#define HTTP_FLAG_KEEPALIVE  8u

/* Callbacks: a response header line (the status line and every line with a
 * ':'; not zero-terminated) and the body source and sink, called like fread
 * and fwrite with the context as the stream. */
typedef size_t (*HTTPLibHeaderFn)(const char *line, size_t length, void *context);
typedef size_t (*HTTPLibReadFn)(void *buffer, size_t size, size_t count, void *context);
typedef size_t (*HTTPLibWriteFn)(const void *data, size_t size, size_t count, void *context);

/* The value is the text itself for a text option, points at an int for an
 * int option, and is the function or context pointer for a callback option.
 * The body of a POST is as long as its "Content-Length" header line says
 * (an empty body without one). */
VT_EXPORT void *HTTPLibNew(void);
VT_EXPORT HTTPLibRet HTTPLibSetOption(void *handle, unsigned int option, const void *value);
VT_EXPORT HTTPLibRet HTTPLibPerform(void *handle);
VT_EXPORT HTTPLibRet HTTPLibStop(void *handle);
VT_EXPORT int HTTPLibDelete(void *handle);

VT_EXTERN_C_END

#endif
