// Memory for the messages the receivers queue. A stuck plug-in's backlog is
// made and freed in order; made by the allocator, it would leave its pages
// spread between the daemon's lasting objects when it drains, and the daemon
// would keep the memory of every stuck minute. Blocks come instead from
// regions mapped apart, each taken by one thread at a time, and a region
// goes back to the system whole once every block in it is released.
#pragma once

#include <cstddef>

struct logd_region;

// A block of `size` bytes, aligned for any object, from the calling thread's
// region, and in `region` the region to release it to; null when `size` is
// more than a region gives one block or no memory can be mapped (the caller
// then uses the allocator).
void *logd_region_alloc(size_t size, logd_region **region);

// Releases one block of `region`, from any thread; the region is unmapped,
// or kept as a spare for reuse, once its last block is released and no
// thread takes blocks from it any more.
void logd_region_release(logd_region *region);

// Unmaps the spare regions kept for reuse beyond as many as were taken
// since the last call: a steady flow keeps what it reuses, a quiet daemon
// none.
void logd_region_trim();

// The number of regions mapped now, spares included.
size_t logd_region_count();
