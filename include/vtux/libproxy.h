/* The HTTP proxy settings and the user agent of the installation, read from
 * the registry ("/VTUX/Proxy", "/VTUX/UserAgent"). */
#ifndef VTUX_LIBPROXY_H
#define VTUX_LIBPROXY_H

#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Texts are owned by the module and valid until the next reload or the last
 * libproxy_uninit. With the proxy disabled, every field but proxy_on and
 * useragent is null. */
typedef struct libproxy_settings {
    int proxy_on;
    char *fmthost;    /* the text for WSLIB_OPT_Proxy */
    char *fmtuser;    /* [domain\]user[:password]: no colon without a password */
    char *host;
    char *user;
    char *password;   /* decoded; never log or show it */
    char *userdomain;
    char *useragent;
} libproxy_settings;

VT_EXPORT core_error_code libproxy_init(void);
VT_EXPORT core_error_code libproxy_uninit(void);

/* Each writes its registry value, then reloads the settings. */
VT_EXPORT core_error_code libproxy_set_proxy_on(int on);
VT_EXPORT core_error_code libproxy_set_host(const char *host);
VT_EXPORT core_error_code libproxy_set_user(const char *user);
VT_EXPORT core_error_code libproxy_set_password(const char *password);
VT_EXPORT core_error_code libproxy_set_userdomain(const char *domain);

VT_EXPORT const libproxy_settings *libproxy_get_settings(void);
VT_EXPORT int libproxy_get_proxy_on(void);
VT_EXPORT const char *libproxy_get_host(void);
VT_EXPORT const char *libproxy_get_user(void);
VT_EXPORT const char *libproxy_get_password(void);
VT_EXPORT const char *libproxy_get_userdomain(void);
VT_EXPORT const char *libproxy_get_fmthost(void);
VT_EXPORT const char *libproxy_get_fmtuser(void);
VT_EXPORT const char *libproxy_get_useragent(void);

VT_EXTERN_C_END

#endif
