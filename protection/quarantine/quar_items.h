// Reading a quarantine's items beside the store's own operations (the
// script module lists and reads them): the index lock, the header's words
// and one item opened with its metadata. The rest of the store stays inside
// protection/quarantine.
#pragma once

#include <vtux/quarantine.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kItemHeaderSize = 64; // head of an item file

// Header words (little-endian at the offsets of the index header, as
// VTQ_HDR_ITEM_COUNT): the value read.
uint32_t hdr_u32(const unsigned char *h, size_t off);
uint64_t hdr_u64(const unsigned char *h, size_t off);

// Takes the index lock, repairs, and re-reads header and list slots;
// VT_OK, or VT_EFAULT without the lock.
core_error_code lq_index_lock_refresh(libquar2_quarantine *q);
// The lock with repair but without re-reading header and list slots, for
// readers of one slot; VT_OK, or VT_EFAULT without the lock.
core_error_code lq_index_lock_light(libquar2_quarantine *q);
// Releases the index lock; VT_OK or VT_EFAULT.
core_error_code lq_index_unlock(libquar2_quarantine *q);

// Scrambles or unscrambles item content in place (the same operation).
void lq_scramble(unsigned char *bytes, size_t length);

// One item opened for reading.
struct lq_quarfile {
    unsigned char header[kItemHeaderSize];
    uint64_t id;
    char *path;
    FILE *stream;
    unsigned char *hdr;
    lq_filedata *metadata;
    uint32_t metadata_length;
};

// Opens the item of slot `number` with its metadata read (taking the light
// index lock when `lock`); null when the slot is free or the file unusable.
lq_quarfile *lq_quarfile_open(libquar2_quarantine *q, int32_t number, int lock);
// Closes and frees an opened item (null is ignored); 0.
int lq_quarfile_close(lq_quarfile *item);
