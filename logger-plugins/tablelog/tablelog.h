// Internals of the database log plug-in, shared with its tests.
#pragma once

#include <vtux/logger_plugin.h>
#include <vtux/tablelog_backend.h>

#include <cstdint>

// The id of the next message's transaction: the current second times
// 100000 plus a counter of the second, and always above the last id given
// (a burst of more than 100000 messages a second, or a clock set back,
// borrows from the following seconds instead of repeating an id).
uint64_t tablelog_make_tid();
// True when messages of this kind become rows.
bool tablelog_kind_has_rows(uint32_t kind);
// A loaded back end: its interface, and its entry that takes a row's
// values when it exports one (else null: rows go as statement text).
struct tablelog_backend {
    const tablelog_backend_interface_t *iface = nullptr;
    tablelog_insert_row_fn insert_row = nullptr;
};
// Stores one message in one back end inside a transaction begun with `tid`;
// 0 with the transaction left open in *handle for the caller to commit,
// else the back end's failure, or VT_EFAULT when it made no statement or
// for a kind that has no rows (the transaction rolled back).
int tablelog_store(uint64_t tid, const tablelog_backend &backend, logger_msg_t *msg, tablelog_handle *handle);
