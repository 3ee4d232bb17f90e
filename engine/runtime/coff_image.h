// Read-only view of an i386 COFF object as the linker uses it. Every read is
// checked against the image; nothing here trusts a field of the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

class CoffImage {
public:
    static constexpr uint16_t machine_i386 = 0x14C;
    static constexpr size_t file_header_size = 20;
    static constexpr size_t section_header_size = 40;
    static constexpr size_t symbol_size = 18;
    static constexpr size_t relocation_size = 10;

    struct Section {
        uint8_t name[8];
        uint32_t size_of_raw_data;
        uint32_t pointer_to_raw_data;
        uint32_t pointer_to_relocations;
        uint16_t number_of_relocations;
        uint32_t characteristics;
    };
    struct Symbol {
        uint8_t name[8];
        uint32_t value;
        uint16_t section_number;  // as an unsigned number
        uint16_t type;
        uint8_t storage_class;
        uint8_t number_of_aux_symbols;
    };
    struct Relocation {
        uint32_t virtual_address;
        uint32_t symbol_table_index;
        uint16_t type;
    };

    explicit CoffImage(std::span<const uint8_t> image) : image_(image) {}

    // Machine field, or nullopt when the image is too short to hold it.
    std::optional<uint16_t> machine() const;
    // Checks the file header, the section table and the symbol table against
    // the image; false when any of them does not fit.
    bool parse_headers();

    uint16_t section_count() const { return section_count_; }
    uint32_t symbol_count() const { return symbol_count_; }
    Section section(uint16_t index) const;  // index < section_count()
    Symbol symbol(uint32_t index) const;    // index < symbol_count()
    // Raw bytes of symbol record index (an auxiliary record read as bytes).
    std::span<const uint8_t> symbol_record(uint32_t index) const;
    // The symbol's name: the short name, or the string-table entry when its
    // first four bytes are 0. nullopt when the offset or the string does not
    // lie inside the string table.
    std::optional<std::string> symbol_name(const Symbol& symbol) const;
    // Whether [offset, offset+length) lies inside the image.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= image_.size() && length <= image_.size() - offset;
    }
    std::span<const uint8_t> bytes(uint64_t offset, uint64_t length) const {
        return image_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    }
    // Relocation index of a section; the caller has checked the table with contains().
    Relocation relocation(const Section& section, uint32_t index) const;

private:
    uint16_t u16(size_t offset) const;
    uint32_t u32(size_t offset) const;

    std::span<const uint8_t> image_;
    uint16_t section_count_ = 0;
    uint32_t symbol_count_ = 0;
    uint64_t section_table_ = 0;
    uint64_t symbol_table_ = 0;
    uint64_t string_table_ = 0;      // offset of the string table
    uint64_t string_table_end_ = 0;  // end of what is readable of it
};
