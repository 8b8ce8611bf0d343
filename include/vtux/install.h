/* The product user and group (and, through util.h, the installation
 * directory they are looked up in). */
#ifndef VTUX_INSTALL_H
#define VTUX_INSTALL_H

#include <stddef.h>
#include <sys/types.h>
#include <vtux/export.h>
#include <vtux/util.h>

VT_EXTERN_C_BEGIN

/* The product user and group: the registry value "/VTUX/Uid" ("/VTUX/Gid"),
 * else the owner (group) of var/lib/libvtux.so below the installation
 * directory, else "vantrel". (uid_t)-1 / (gid_t)-1 when there is none. The
 * name is copied into the buffer when one is given. */
VT_EXPORT uid_t vtuid(char *name, size_t size);
VT_EXPORT gid_t vtgid(char *name, size_t size);

VT_EXTERN_C_END

#endif
