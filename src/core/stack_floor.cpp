#include "core/stack_floor.h"

#include <pthread.h>

#include <cstddef>

namespace vantrel {
namespace {

// Room left below the deepest decode frame for the host's own calls.
constexpr uintptr_t kStackHeadroom = 256 * 1024;

}  // namespace

uintptr_t stackFloorOfThisThread() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const int status = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  if (status != 0 || size <= kStackHeadroom) return 0;
  return reinterpret_cast<uintptr_t>(low) + kStackHeadroom;
}

}  // namespace vantrel
