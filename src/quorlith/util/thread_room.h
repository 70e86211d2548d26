// How many more threads this user may start: the per-user limit counts every thread of every
// process of the user, and a pool that meets it cannot give a thread back as an error.
#pragma once

#include <cstddef>
#include <optional>

namespace quorlith::util {

// The threads this user may still start under RLIMIT_NPROC (0 when none); none when the limit
// is unlimited. Counted from the processes of our real user in /proc, at this moment only; when
// the limit leaves at least `wanted` even counting every thread of the system, that count is
// the answer (at least `wanted`, at most the exact one).
std::optional<size_t> threads_left(size_t wanted);

}  // namespace quorlith::util
