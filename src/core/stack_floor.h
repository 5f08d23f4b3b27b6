#pragma once

#include <cstdint>

namespace vantrel {

// The lowest stack address a decode on this thread may nest down to: the
// end of the thread's stack plus room for the host's own calls; 0 when the
// stack cannot be found. Each environment runs on one thread for its whole
// life, so the floor of the registering thread holds for all its calls.
uintptr_t stackFloorOfThisThread();

}  // namespace vantrel
