#include "kernel/engine_callback.h"

#include <utility>

namespace qivkernel {

namespace {
KernelMessageSink& callback() {
    static KernelMessageSink sink;
    return sink;
}
}  // namespace

void set_engine_callback(KernelMessageSink sink) {
    callback() = std::move(sink);
}

uint32_t kernel_send(uint32_t code, const void* arg) {
    KernelMessageSink& sink = callback();
    return sink ? sink(code, const_cast<void*>(arg)) : 0;
}

}  // namespace qivkernel
