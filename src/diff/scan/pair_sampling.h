// Whether a pair of files looks close enough for the sort-free scan
// (sort_free_finder.h) to answer every search: a guess from content-defined
// samples, to spare the finder's index when it would be built in vain.
//
// Internal to the diff engine; the tests include it.
#pragma once

#include <bzdelta/bytes.h>

#include "common/thread_pool.h"

namespace bzdelta {

// The share of the new file's content-defined samples (a hash of 32 bytes
// at the places where that hash is small) that also occur in the old file:
// near 1 for a pair that barely differs. The results of a diff never depend
// on it. 0 once the call is cancelled.
double shared_samples(ByteView old, ByteView neu, ThreadPool& pool = ThreadPool::shared());

}  // namespace bzdelta
