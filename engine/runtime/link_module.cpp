/*
 * Turns an i386 COFF object into runnable guest code in three passes and offers the calls into it.
 * The passes must keep their order: sections are placed first, symbol values become absolute
 * addresses from those placements and the name table, and relocations then patch the copies with
 * those values. The Linker holds the working state of one link, while sections, entries and
 * published names go straight into the LinkModule. A failing pass therefore leaves a partly filled
 * module, which engine_link_module empties again through release.
 */
#include "runtime/link_module.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/coff_image.h"

namespace {

constexpr uint32_t scn_code = 0x20;
constexpr uint32_t scn_comdat = 0x1000;
constexpr uint8_t class_file = 0x67;
// A symbol with either bit set is not resolved. The file class 0x67 has both, so a file symbol is
// announced but never looked up; external (2) and static (3) have neither.
constexpr uint8_t class_skipped_bits = 0x20 | 0x40;
constexpr uint16_t type_function = 0x20;
constexpr uint16_t rel_dir32 = 6;
constexpr uint16_t rel_dir32nb = 7;
constexpr uint16_t rel_rel32 = 20;
constexpr uint32_t message_interval = 20;
constexpr size_t file_name_max = 507;
constexpr uint8_t no_raw_data_fill = 0x30;
constexpr uint16_t object_type_memory = 64;
constexpr uint32_t page_c_offset = 5120;
constexpr uint32_t option_call_messages = 0x1000000;

// Compares only the first six bytes, so longer names such as ".drectve" and ".debug$S" match too.
bool not_loaded(const CoffImage::Section& s) {
    return std::memcmp(s.name, ".drect", 6) == 0 || std::memcmp(s.name, ".debug", 6) == 0;
}

// Goes through memcpy because a relocation target may lie at any byte offset, not just a multiple
// of 4.
uint32_t load_u32(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, BaseCodeCpu::host_ptr(addr), 4);
    return v;
}

void store_u32(uint32_t addr, uint32_t v) {
    std::memcpy(BaseCodeCpu::host_ptr(addr), &v, 4);
}

// The linking work of one image; false ends the link as a failure.
class Linker {
public:
    Linker(LinkModule& module, CoffImage& image)
        : module_(module), env_(module.names->env), image_(image) {}

    bool run() {
        if (!image_.parse_headers()) return false;
        return load_sections() && resolve_symbols() && apply_relocations();
    }

private:
    // Adds exactly one entry per image section to both the module's list and relocation_counts_,
    // including sections that are not loaded. Symbols and relocations index these lists by section
    // number, so leaving one out would shift all later ones.
    bool load_sections() {
        for (uint16_t s = 0; s < image_.section_count(); ++s) {
            const CoffImage::Section sec = image_.section(s);
            relocation_counts_.push_back(sec.number_of_relocations);
            if (not_loaded(sec)) {
                relocation_counts_.back() = 0;
                module_.sections.push_back(std::make_unique<LinkSection>());
                continue;
            }
            env_.message(kernel_message::yield, nullptr);
            // An empty section still gets one byte, so its address is nonzero; address 0 is what
            // marks a section as not loaded.
            const uint32_t size = sec.size_of_raw_data == 0 ? 1 : sec.size_of_raw_data;
            // This check must come before the copy below, which reads the same range of the image.
            if (sec.pointer_to_raw_data != 0 &&
                !image_.contains(sec.pointer_to_raw_data, sec.size_of_raw_data))
                return false;
            uint32_t data = 0;
            // Code and COMDAT sections go to the page allocator, whose protection can later be
            // switched to executable; the rest go to the heap.
            if (sec.characteristics & (scn_code | scn_comdat)) {
                if (env_.pages == nullptr) return false;
                data = env_.pages->allocate(size, 2);
                if (data == 0) return false;
                module_.sections.push_back(std::make_unique<PMMSection>(*env_.pages, data, size));
            } else {
                data = env_.cpu.heap().allocate(size, 16);
                if (data == 0) return false;
                // From here the section owns the heap block, so releasing the module after a later
                // failure frees it.
                module_.sections.push_back(
                    std::make_unique<DupSection>(env_.cpu.heap(), data, size));
            }
            uint8_t* dst = BaseCodeCpu::host_ptr(data);
            if (sec.pointer_to_raw_data != 0) {
                // The clearing matters for an empty section: its single byte is not covered by the
                // copy, which then has length 0.
                std::memset(dst, 0, size);
                const auto raw = image_.bytes(sec.pointer_to_raw_data, sec.size_of_raw_data);
                std::memcpy(dst, raw.data(), raw.size());
            } else {
                std::memset(dst, no_raw_data_fill, size);
            }
        }
        return true;
    }

    // Gathers the name from the auxiliary records after the symbol, running on from one record to
    // the next until a zero byte or 507 characters.
    void send_file_symbol(uint32_t index, uint8_t aux_count) {
        std::string name;
        // The last record is clamped to the table: index 4 with 3 auxiliary records in a table of
        // 6 symbols stops at 5, not 7.
        const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(
            static_cast<uint64_t>(index) + aux_count, image_.symbol_count() - 1));
        for (uint32_t a = index + 1; a <= last && name.size() < file_name_max; ++a) {
            bool ended = false;
            for (uint8_t b : image_.symbol_record(a)) {
                if (b == 0) {
                    ended = true;
                    break;
                }
                name.push_back(static_cast<char>(b));
                if (name.size() == file_name_max) break;
            }
            if (ended) break;
        }
        // Sized for the longest name, its terminator and the pointer; the zero fill supplies the
        // terminator.
        std::array<char, file_name_max + 1 + sizeof(LinkModule*)> text{};
        std::memcpy(text.data(), name.data(), name.size());
        LinkModule* self = &module_;
        // The pointer directly follows the terminator, usually unaligned, so it is copied
        // bytewise: for "a.c" it starts at offset 4.
        std::memcpy(text.data() + name.size() + 1, &self, sizeof self);
        env_.message(kernel_message::file_symbol, text.data());
    }

    bool resolve_symbols() {
        const uint32_t count = image_.symbol_count();
        values_.resize(count);
        // Every index gets its raw value first, auxiliary records and skipped symbols included,
        // because a relocation may name any index below the count.
        for (uint32_t i = 0; i < count; ++i) values_[i] = image_.symbol(i).value;
        for (uint32_t i = 0; i < count;) {
            if (i % message_interval == 0) env_.message(kernel_message::yield, nullptr);
            const CoffImage::Symbol sym = image_.symbol(i);
            // Steps over the auxiliary records, which are not symbols; the 64-bit sum and the
            // clamp keep the index within the table.
            const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(
                static_cast<uint64_t>(i) + 1 + sym.number_of_aux_symbols, count));
            if (sym.storage_class == class_file) send_file_symbol(i, sym.number_of_aux_symbols);
            if ((sym.storage_class & class_skipped_bits) == 0 &&
                sym.section_number <= image_.section_count()) {
                if (!resolve(i, sym)) return false;
            }
            i = next;
        }
        return true;
    }

    // Makes the value of symbol i absolute. A defined symbol adds its section's address, an
    // undefined one is looked up by name, and one that stays at 0 fails the whole link.
    bool resolve(uint32_t i, const CoffImage::Symbol& sym) {
        const std::optional<std::string> name = image_.symbol_name(sym);
        if (!name) return false;
        uint32_t& value = values_[i];
        if (sym.section_number >= 1) {
            // The raw value is an offset into the section: 0x10 in a section placed at 0x5000
            // gives 0x5010. Section numbers start at 1, the list at 0.
            value += module_.sections[sym.section_number - 1]->data;
            if (value != 0 && !name->empty() && (*name)[0] == '_') {
                // Entry names stay out of the name table, so each module can have its own. If a
                // module defines several check entries, the last one in symbol order wins.
                if (*name == "_cure")
                    module_.cure_entry = value;
                else if (*name == "_decode" || *name == "_jmp")
                    module_.check_entry = value;
                else
                    name_table_add(*module_.names, *name, value, &module_, 0);
            }
            return true;
        }
        // An undefined symbol with a nonzero value is a common variable and the value is its size.
        // Functions and zero values are plain references, which must already be in the table.
        if ((sym.type & type_function) || value == 0) {
            value = name_table_find(*module_.names, *name, false);
        } else if (uint32_t known = name_table_find(*module_.names, *name, false)) {
            // An existing definition is shared instead of making a second variable.
            value = known;
        } else {
            const NameEntry* entry = name_table_add(*module_.names, *name, 0, &module_, value);
            value = entry ? entry->address : 0;
        }
        if (value == 0) {
            // The sink takes a non-const pointer, so it gets a copy of the name.
            std::string text = *name;
            env_.message(kernel_message::name_unresolved, text.data());
            return false;
        }
        return true;
    }

    bool apply_relocations() {
        for (uint16_t s = 0; s < image_.section_count(); ++s) {
            const LinkSection& target_section = *module_.sections[s];
            if (target_section.data == 0) continue;
            env_.message(kernel_message::yield, nullptr);
            const CoffImage::Section sec = image_.section(s);
            const uint32_t n = relocation_counts_[s];
            if (n != 0 && !image_.contains(sec.pointer_to_relocations,
                                           static_cast<uint64_t>(n) * CoffImage::relocation_size))
                return false;
            for (uint32_t r = 0; r < n; ++r) {
                // The message for r = 0 would repeat the one just sent for the section.
                if (r != 0 && r % message_interval == 0)
                    env_.message(kernel_message::yield, nullptr);
                const CoffImage::Relocation rel = image_.relocation(sec, r);
                if (rel.symbol_table_index >= image_.symbol_count()) return false;
                // The 64-bit sum cannot wrap: an offset of 0xFFFFFFFE gives 0x100000002 and is
                // refused instead of passing as 2.
                if (static_cast<uint64_t>(rel.virtual_address) + 4 > target_section.size)
                    return false;
                const uint32_t target = target_section.data + rel.virtual_address;
                const uint32_t value = values_[rel.symbol_table_index];
                switch (rel.type) {
                    case rel_dir32:
                    case rel_dir32nb:
                        // The bytes already at the target are the addend, so a reference to a
                        // field 8 bytes into a variable keeps its 8.
                        store_u32(target, load_u32(target) + value);
                        break;
                    case rel_rel32:
                        // The processor counts from the end of the 4-byte field. With the field at
                        // 0x2000, the symbol at 0x3000 and addend 0, the stored value is 0xFFC,
                        // and 0x2004 + 0xFFC is 0x3000.
                        store_u32(target, load_u32(target) + value - target - 4);
                        break;
                    // An unknown type is reported and its field left as it was; the link goes on.
                    default: {
                        std::string text =
                            image_.symbol_name(image_.symbol(rel.symbol_table_index)).value_or("");
                        env_.message(kernel_message::bad_relocation, text.data());
                        break;
                    }
                }
            }
        }
        return true;
    }

    LinkModule& module_;
    LinkEnv& env_;
    CoffImage& image_;
    std::vector<uint32_t> values_;             // symbol values, absolute once resolved
    std::vector<uint32_t> relocation_counts_;  // per section; 0 for sections not loaded
};

}  // namespace

LinkModule::~LinkModule() {
    release();
}

void LinkModule::release() {
    // Destroying the sections frees the heap blocks, but page memory stays taken until the page
    // allocator itself is released.
    sections.clear();
    check_entry = 0;
    cure_entry = 0;
    if (names != nullptr) name_table_remove_owned(*names, this);
}

uint16_t LinkModule::call(uint8_t* page, int mode, const ModuleCallContext& context) {
    LinkEnv& env = names->env;
    env.message(kernel_message::yield, context.record);
    // Tested before the mode, so this answer holds for every mode and needs no entry.
    if (context.object_type == object_type_memory) {
        std::memset(page + page_c_offset, 0, 4);
        return 10;
    }
    if (mode == 0) {
        if (check_entry == 0) return 2;
        const bool bracket = (context.options & option_call_messages) != 0;
        if (bracket) env.message(kernel_message::module_call_begin, this);
        const uint32_t result = env.cpu.call(check_entry);
        if (bracket) env.message(kernel_message::module_call_end, this);
        // Only the low 16 bits are the answer: 0x10002 returns 2.
        return static_cast<uint16_t>(result);
    }
    if (mode == 1) {
        if (cure_entry == 0) return 4;
        // The begin and end messages belong to the check entry; a cure call sends neither,
        // whatever the options.
        return static_cast<uint16_t>(env.cpu.call(cure_entry));
    }
    return 2;
}

int engine_link_module(LinkModule& module, std::span<const uint8_t> image) {
    CoffImage coff(image);
    const std::optional<uint16_t> machine = coff.machine();
    LinkEnv& env = module.names->env;
    module.release();  // linking again replaces what the module held
    bool linked = false;
    try {
        // An image without a machine field, or for another machine, counts as a failed link and
        // leaves the module empty.
        if (machine && *machine == CoffImage::machine_i386) linked = Linker(module, coff).run();
    } catch (...) {
        // A sink may throw halfway through a pass, so what was placed and published up to then is
        // removed before the exception travels on.
        module.release();
        throw;
    }
    if (!linked) module.release();
    env.message(kernel_message::done, nullptr);
    return linked ? 1 : 0;
}
