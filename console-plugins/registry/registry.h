// The registry console plug-in: direct access to the settings tree of the
// registry daemon (single keys, subtree dumps, bulk loads and deletes from
// standard input, links, UUIDs, encoded passwords) and the configure group
// that edits who may use the registry service.
#pragma once

#include <vtux/vtsafe_plugin.h>

#include <cstddef>
#include <cstdint>

// The one buffer of key paths and values every handler of the process
// shares.
constexpr size_t kRegistryBufferSize = 131072;
extern char buff[kRegistryBufferSize];

// Initialises the registry client once per process (the child of a forked
// command inherits it). Returns 0, or VT_EFAULT after the message.
int registry_init();

// True for a path that names the root key ("", "/", "//", ...), which no
// command deletes.
bool registry_is_root(const char *path);

// Prints "Error: " and "Registry error: %s" with the code's text.
void registry_error(int code);

// The bulk commands (registry_bulk.cpp): each reads standard input to its
// end and returns 0, or VT_EFAULT when any line or key failed.
int registry_getkeys(vtsafe_param_t *params, uint32_t count);
int registry_setkeys(vtsafe_param_t *params, uint32_t count);
int registry_delkeys(vtsafe_param_t *params, uint32_t count);

// The configure group (registry_access.cpp) and its four subcommands.
extern vtsafe_command_t registry_configure_commands[4];
int registry_configure(vtsafe_param_t *params, uint32_t count);
