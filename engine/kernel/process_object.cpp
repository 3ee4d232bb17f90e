#include "kernel/engine_api.h"
#include "kernel/engine_callback.h"

namespace qivkernel {

namespace {
constexpr uint32_t kResultNotChecked = 0x80;
}  // namespace

// The object processing with its record matching is not part of this kernel
// yet: every object is announced, marked as not checked and finished, so a
// host never takes it for clean.
uint32_t engine_process_object(CBaseWork& kernel, ScanObject& object) {
  (void)kernel;
  kernel_send(msg::kObjectBegin, &object);
  object.result |= kResultNotChecked;
  kernel_send(msg::kObjectDone, &object);
  KernelData* d = bdata();
  return d != nullptr ? static_cast<uint32_t>(d->stop) : 0;
}

}  // namespace qivkernel
