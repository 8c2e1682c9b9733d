// Heap settings for long-running services.
#pragma once

#include <malloc.h>

namespace qv5 {

// Blocks of 1 MiB and more get mappings of their own, handed back to the
// system when freed. glibc otherwise raises that threshold after the first
// large free, and a service that encoded a large object then keeps hundreds
// of MB of freed buffers spread over its threads' arenas, which trimming
// cannot give back. Call once at start, before any thread is made.
inline void release_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace qv5
