// Replies to registry reads built from a settings-store node: shared by the
// registry daemon, which answers from its tree, and by the client, which
// answers from the settings file while the daemon is down.
#pragma once

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <string>

// The registry file below the installation directory ("etc/vtsettings.xml").
std::string xreg_settings_file();

// True for the request types xreg_reply_from_node answers (GETKEY, ENUMKEY, STAT).
bool xreg_is_node_read(uint32_t type);

// Turns a GETKEY, ENUMKEY or STAT request into its reply from `node`, the
// key it names, or into XREG_ENOKEY when `node` is null. A reply that cannot
// be filled carries its error in the request's result. Returns 0;
// XREG_EBADREQ for another type or for a key that is missing from a request
// that is a reply already.
int xreg_reply_from_node(xreg_request *req, const xmlnode *node);
