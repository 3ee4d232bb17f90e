/*
 * Decodes the headers, symbols, names and relocations of a COFF object held in memory, reading
 * each field byte by byte at fixed offsets instead of casting to structs. parse_headers() has to
 * succeed first: it checks the tables against the image and stores the offsets and counts that the
 * section, symbol and name readers rely on. Those readers then index without checking again, so
 * callers keep indexes below the stored counts. Relocation tables are not covered by that check
 * and need their own contains() call.
 */
#include "runtime/coff_image.h"

#include <algorithm>
#include <cstring>

namespace {
// File header fields.
constexpr size_t fh_machine = 0;
constexpr size_t fh_number_of_sections = 2;
constexpr size_t fh_pointer_to_symbol_table = 8;
constexpr size_t fh_number_of_symbols = 12;
constexpr size_t fh_size_of_optional_header = 16;
// Section header fields.
constexpr size_t sh_name = 0;
constexpr size_t sh_size_of_raw_data = 16;
constexpr size_t sh_pointer_to_raw_data = 20;
constexpr size_t sh_pointer_to_relocations = 24;
constexpr size_t sh_number_of_relocations = 32;
constexpr size_t sh_characteristics = 36;
// Symbol fields.
constexpr size_t sym_name = 0;
constexpr size_t sym_value = 8;
constexpr size_t sym_section_number = 12;
constexpr size_t sym_type = 14;
constexpr size_t sym_storage_class = 16;
constexpr size_t sym_number_of_aux = 17;
// Relocation fields.
constexpr size_t rel_virtual_address = 0;
constexpr size_t rel_symbol_table_index = 4;
constexpr size_t rel_type = 8;
}  // namespace

uint16_t CoffImage::u16(size_t offset) const {
    return static_cast<uint16_t>(image_[offset] | image_[offset + 1] << 8);
}

// Fields are little-endian and may be unaligned. Each byte is widened to uint32_t before the
// shift, because a byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t CoffImage::u32(size_t offset) const {
    return static_cast<uint32_t>(image_[offset]) | static_cast<uint32_t>(image_[offset + 1]) << 8 |
           static_cast<uint32_t>(image_[offset + 2]) << 16 |
           static_cast<uint32_t>(image_[offset + 3]) << 24;
}

// Needs no parse_headers() call, so a caller can test the machine type first.
std::optional<uint16_t> CoffImage::machine() const {
    if (!contains(fh_machine, 2)) return std::nullopt;
    return u16(fh_machine);
}

bool CoffImage::parse_headers() {
    if (!contains(0, file_header_size)) return false;
    section_count_ = u16(fh_number_of_sections);
    symbol_count_ = u32(fh_number_of_symbols);
    // The section table starts after the optional header: with an optional header of 0 bytes it is
    // at offset 20, with 224 bytes at 244.
    section_table_ = file_header_size + u16(fh_size_of_optional_header);
    if (!contains(section_table_, static_cast<uint64_t>(section_count_) * section_header_size))
        return false;
    symbol_table_ = u32(fh_pointer_to_symbol_table);
    // Computed in 64 bits, since a 32-bit count times 18 can exceed 32 bits and a wrapped size
    // would pass the check below.
    const uint64_t symbols_size = static_cast<uint64_t>(symbol_count_) * symbol_size;
    if (symbol_count_ != 0 && !contains(symbol_table_, symbols_size)) return false;
    // The string table follows the symbols: a 4-byte size that counts itself,
    // then the strings. A missing or oversized table leaves only what the image
    // holds; every name is checked against that.
    string_table_ = symbol_table_ + symbols_size;
    // Start with an empty table, so that without a readable size field every long name lookup
    // gives nullopt.
    string_table_end_ = string_table_;
    if (symbol_count_ != 0 && contains(string_table_, 4)) {
        const uint64_t declared = u32(static_cast<size_t>(string_table_));
        string_table_end_ = std::min<uint64_t>(string_table_ + declared, image_.size());
    }
    return true;
}

CoffImage::Section CoffImage::section(uint16_t index) const {
    const size_t at =
        static_cast<size_t>(section_table_) + static_cast<size_t>(index) * section_header_size;
    Section s{};
    // The name fills all 8 bytes without a terminator when it is 8 characters long, so it must not
    // be used as a C string.
    std::memcpy(s.name, &image_[at + sh_name], 8);
    s.size_of_raw_data = u32(at + sh_size_of_raw_data);
    s.pointer_to_raw_data = u32(at + sh_pointer_to_raw_data);
    s.pointer_to_relocations = u32(at + sh_pointer_to_relocations);
    s.number_of_relocations = u16(at + sh_number_of_relocations);
    s.characteristics = u32(at + sh_characteristics);
    return s;
}

std::span<const uint8_t> CoffImage::symbol_record(uint32_t index) const {
    return image_.subspan(
        static_cast<size_t>(symbol_table_) + static_cast<size_t>(index) * symbol_size, symbol_size);
}

// Auxiliary records take up indexes too, so a walk over the table advances by 1 +
// number_of_aux_symbols.
CoffImage::Symbol CoffImage::symbol(uint32_t index) const {
    const size_t at = static_cast<size_t>(symbol_table_) + static_cast<size_t>(index) * symbol_size;
    Symbol s{};
    std::memcpy(s.name, &image_[at + sym_name], 8);
    s.value = u32(at + sym_value);
    s.section_number = u16(at + sym_section_number);
    s.type = u16(at + sym_type);
    s.storage_class = image_[at + sym_storage_class];
    s.number_of_aux_symbols = image_[at + sym_number_of_aux];
    return s;
}

std::optional<std::string> CoffImage::symbol_name(const Symbol& symbol) const {
    if (symbol.name[0] || symbol.name[1] || symbol.name[2] || symbol.name[3]) {
        const auto* p = reinterpret_cast<const char*>(symbol.name);
        return std::string(p, strnlen(p, 8));
    }
    const uint64_t offset =
        static_cast<uint64_t>(symbol.name[4]) | static_cast<uint64_t>(symbol.name[5]) << 8 |
        static_cast<uint64_t>(symbol.name[6]) << 16 | static_cast<uint64_t>(symbol.name[7]) << 24;
    // Offsets below 4 would point into the size field.
    if (offset < 4 || string_table_ + offset >= string_table_end_) return std::nullopt;
    const auto* start =
        reinterpret_cast<const char*>(&image_[static_cast<size_t>(string_table_ + offset)]);
    // Bytes left from the string's start to the table's end. With a declared size of 10 and offset
    // 4, room is 6: five characters and a zero fit, while six nonzero bytes make strnlen return 6
    // and the name is refused.
    const size_t room = static_cast<size_t>(string_table_end_ - (string_table_ + offset));
    const size_t length = strnlen(start, room);
    if (length == room) return std::nullopt;  // not terminated inside the table
    return std::string(start, length);
}

// Entries are 10 bytes apart, so index 3 of a table at 512 is read at 542. The symbol index comes
// back as stored and must be compared with symbol_count() before it is passed to symbol().
CoffImage::Relocation CoffImage::relocation(const Section& section, uint32_t index) const {
    const size_t at = static_cast<size_t>(section.pointer_to_relocations) +
                      static_cast<size_t>(index) * relocation_size;
    return Relocation{u32(at + rel_virtual_address), u32(at + rel_symbol_table_index),
                      u16(at + rel_type)};
}
