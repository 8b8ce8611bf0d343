// Internals of the registry daemon, shared by its main program and its tests.
#pragma once

#include <vtux/lipc.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

struct regd_outbox;
struct xs_link_guard;

// One placed notification. It hangs in the list of its key (the key's user
// word is the list head) and is the user word of its connection, which the
// daemon holds for as long as the placement lives.
struct regd_notification {
    regd_notification *next;
    regd_notification *prev;
    lipc_handle *server;
    lipc_connection *connection;
    uint32_t notify_type;
    xmlnode *key;
    // Notifications a slow watcher has not taken yet (the first one may be
    // partly sent); null while there are none.
    regd_outbox *outbox;
};

extern pthread_mutex_t vtregd_notification_mutex;

// Executes one request on the tree and turns it into its reply. connection
// is the request's own (for placements); server sends the notifications.
int regd_dispatch(xs_store *tree, xreg_request *req, lipc_handle *server, lipc_connection *connection);

// Connection-closed callback of the local-IPC server.
void regd_request_gone(lipc_handle *server, lipc_connection *connection);

// True when the request's connection carries a placement. Such a request is
// not handed back to the listener: the daemon keeps the connection for its
// notifications, so that the listener never closes a connection the daemon
// may be writing to (its closed callback runs with the endpoint's mutex held,
// which every reply takes briefly).
bool regd_holds_placement(lipc_handle *server, lipc_connection *connection);

// Writes the tree without "/temp", each linked file through `guard` (none:
// as xs_save_to_file reaches it); 0, or the store's error (its message in
// the tree for -101, errno for -100).
int regd_save_tree(xs_store *tree, const char *file, const xs_link_guard *guard);

// Turns a request tree (a local-IPC payload) into the reply payload; false
// when the request is to be dropped without a reply.
bool regd_handle_payload(xs_store *tree, const void *payload, uint32_t length, lipc_handle *server,
                         lipc_connection *connection, std::vector<unsigned char> *reply);

// Splits the "-c file" and "--config=file" arguments off the command line.
// Returns false (after printing the error) when a file name is missing.
bool regd_parse_config_args(int argc, char **argv, std::vector<char *> *args, std::vector<std::string> *files);

// Sends what waited for slow watchers as far as their sockets take it now,
// and drops the placements that failed or whose watchers hung up. True while
// some still wait.
bool regd_flush_outboxes();
// Sleeps until a notification waits for a slow watcher, or `ms` passed.
void regd_wait_for_backlog(int ms);

// True when the key path `path` is `prefix` or lies below it, name by name
// as the store finds keys (xmlnode_name_compare; empty names skipped).
bool regd_at_or_below(const char *path, const char *prefix);

// True when the peer of `connection` may make a write of `type` to `path`:
// root and the daemon's own user may write every key, others none that
// regd_root_only() keeps. Requests without a connection are the daemon's own.
bool regd_write_allowed(lipc_handle *server, lipc_connection *connection, const char *path, uint32_t type);

// How a key whose value reaches root is kept from anyone but root.
enum class regd_reach_guard {
    root_only,      // only root (and the daemon's user) may write it
    checked_at_use, // anyone may; what the value names is checked where it is used
};

// One key whose value names code that a program loads or runs, a path that
// a daemon running as root writes or reads and passes on, or who is
// admitted. `pattern` is a key path where "*" stands for one key of any
// name; the rule covers the key and every key below it.
struct regd_reaching_key {
    const char *pattern;
    const char *names; // what its value names, in a few words
    regd_reach_guard guard;
};

// The table of every such key of the suite; `*count` rows.
const regd_reaching_key *regd_reaching_keys(size_t *count);
// The first row of that table whose key `path` is or lies below, a "*" of
// the row standing for one key of any name and names matched as
// regd_at_or_below() matches them; null when none.
const regd_reaching_key *regd_reaching_key_of(const char *path);

// True when a write of `type` to `path` (with or without its leading '/')
// touches a root-only key of that table: the key or one below it, or a key
// removed above a key of a fixed name, which it would take along; and for
// every link set or removed, whatever its key (a link names a file root
// reads and writes). Names are matched as regd_at_or_below() matches them.
bool regd_root_only(const char *path, uint32_t type);

// The size the settings file would have, counted from above: the registry
// refuses a change past what the store loads again.
// regd_count_tree counts a freshly loaded tree.
void regd_count_tree(xs_store *tree);
// True when setting `path` to `count` bytes keeps the file within the limit;
// `key` is the key `path` names, or null when the change creates it.
bool regd_set_fits(xs_store *tree, const xmlnode *key, const char *path, const char *value, uint32_t count);
// A key's share before a change (regd_mark_key) and the count afterwards
// (regd_settle_key); keys the change creates are counted with it. `key` is
// the key `path` names, or null when the change creates it; it must stay in
// the tree until the change is settled.
struct regd_cost_mark {
    const xmlnode *key = nullptr; // the changed key when it existed
    std::string anchor;           // else the first key the change creates
    std::uint64_t before = 0;
};
regd_cost_mark regd_mark_key(xs_store *tree, const xmlnode *key, const char *path);
void regd_settle_key(xs_store *tree, const regd_cost_mark &mark);
// A subtree about to be freed, and a key added outside a marked change.
void regd_forget_subtree(const xmlnode *top);
void regd_count_key(const xmlnode *node);

// Set when a request changed what the settings file holds (anything but
// "/temp"); the main loop saves within a second and clears it.
extern bool regd_tree_changed;
