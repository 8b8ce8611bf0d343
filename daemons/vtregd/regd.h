// Internals of the registry daemon, shared by its main program and its tests.
#pragma once

#include <vtux/lipc.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <pthread.h>

#include <string>
#include <vector>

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

// Writes the tree without "/temp"; 0 or -1.
int regd_save_tree(xs_store *tree, const char *file);

// Turns a request tree (a local-IPC payload) into the reply payload; false
// when the request is to be dropped without a reply.
bool regd_handle_payload(xs_store *tree, const void *payload, uint32_t length, lipc_handle *server,
                         lipc_connection *connection, std::vector<unsigned char> *reply);

// Splits the "-c file" and "--config=file" arguments off the command line.
// Returns false (after printing the error) when a file name is missing.
bool regd_parse_config_args(int argc, char **argv, std::vector<char *> *args, std::vector<std::string> *files);
