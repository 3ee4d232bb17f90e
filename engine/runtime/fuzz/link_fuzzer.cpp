// Links arbitrary bytes as a code module and, when that succeeds, runs its
// entries on a small budget. Nothing the bytes say may crash the host.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/base_code_cpu.h"
#include "runtime/link_module.h"

namespace {

struct World {
    World() : cpu(options()), env(cpu), pages(cpu), names(env) {
        pages.init(PageAllocator::flag_read | PageAllocator::flag_write);
        env.pages = &pages;
        page = cpu.heap().allocate_zeroed(39000);
        name_table_add(names, "_Header", page, nullptr, 0);
        name_table_add(names, "_Printf",
                       cpu.add_host_function("Printf", [](const GuestArgs& a) { return a.arg(0); }),
                       nullptr, 0);
    }
    static BaseCodeCpu::Options options() {
        BaseCodeCpu::Options o;
        o.heap_size = 64u << 20;
        o.code_size = 64u << 20;
        o.block_budget = 20000;
        return o;
    }
    BaseCodeCpu cpu;
    LinkEnv env;
    PageAllocator pages;
    NameTable names;
    uint32_t page = 0;
};

// An emulator translates a bounded amount of code in its life (the engine
// loads every set of bases into a fresh one): a fresh world takes over now and
// then, before the inputs have used that up.
constexpr int kInputsPerWorld = 2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<World> world;
    static int inputs = 0;
    if (!world || ++inputs % kInputsPerWorld == 0) {
        world.reset();  // its arena is gone before the next one is reserved
        world = std::make_unique<World>();
    }
    world->pages.init(PageAllocator::flag_read | PageAllocator::flag_write);
    {
        LinkModule module(world->names);
        if (engine_link_module(module, std::span<const uint8_t>(data, size)) == 1) {
            world->pages.protect(PageAllocator::flag_exec);
            for (int mode = 0; mode < 2; ++mode) {
                try {
                    module.call(BaseCodeCpu::host_ptr(world->page), mode, ModuleCallContext{});
                } catch (const BaseCodeFault&) {
                }
            }
        }
    }
    return 0;
}
