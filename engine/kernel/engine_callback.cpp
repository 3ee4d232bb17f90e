/*
 * Keeps one sink and one host pointer in a function-local static, built on first use; a send calls
 * that sink directly and casts constness away because the sink takes a plain pointer.
 */
#include "kernel/engine_callback.h"

#include <utility>

namespace qivkernel {

namespace {
struct Registration {
    KernelMessageSink sink;
    void* host = nullptr;
};
Registration& registration() {
    static Registration installed;
    return installed;
}
KernelMessageSink& callback() {
    return registration().sink;
}
}  // namespace

void set_engine_callback(KernelMessageSink sink, void* host) {
    registration().sink = std::move(sink);
    registration().host = host;
}

void* engine_callback_host() {
    return registration().host;
}

uint32_t kernel_send(uint32_t code, const void* arg) {
    KernelMessageSink& sink = callback();
    return sink ? sink(code, const_cast<void*>(arg)) : 0;
}

}  // namespace qivkernel
