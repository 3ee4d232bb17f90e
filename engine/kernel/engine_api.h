// Entry points of the engine kernel: the global instance used by the engine
// wrapper, the handle-based twins, page snapshots, message selectors and the
// trusted-process probe.
//
// The kernel object lives in a process-wide pointer; every entry point
// answers 0 (or null) when there is none. Procedural: nothing here throws on
// its own, but an exception thrown by the host's callback (or a fault of base
// code) leaves the call. Single-threaded; `engine_set_stop` may also be
// called from a callback or a signal handler.
#pragma once

#include <cstdint>

#include "files/file_layer.h"
#include "kernel/base_work.h"
#include "kernel/engine_page.h"
#include "kernel/scan_object.h"

namespace qivkernel {

inline constexpr uint32_t kEngineVersion = 0x30000;

// The page of the live kernel object (null when none).
extern EnginePage* OVU_PagePtr;

uint32_t engine_version();
// Destroys a previous kernel object and constructs a new one. 1 on success;
// 0 (and no object) when construction failed.
int engine_init();
// Destroys the kernel object. Returns 1.
int engine_done();
// The live kernel object, or null.
CBaseWork* engine_instance();
// Loads a set file (null: unload only); see CBaseWork::load_set. 0 without a
// kernel object.
int engine_load_bases(const char* set_path);
// Scans one object record (which must lie in guest memory, see
// engine_new_object). With `platform` the file is read through that handle,
// which stays open. Returns the stop flag at the end (0 without a kernel).
uint32_t engine_scan_object(ScanObject* object, qivio::FileHandle platform = nullptr);
// Opens the record's file and steps through its entries until one whose
// sub-type shares a bit with `mask`; see c_base_work_find_entry.
int engine_find_entry(ScanObject* object, uint8_t mask);
// Stores `value` in the stop flag when a kernel exists; returns it.
uint32_t engine_set_stop(uint32_t value);
// Composes the full name of a names line into `buffer` (512 bytes); the line
// must lie in a names block of the loaded bases, else the name is empty.
// Null without a kernel object.
char* engine_object_name(char* buffer, const char* line);
char* engine_object_name(char* buffer, uint32_t line_address);
// Add a mask (null or empty: clear the list); return the count.
int engine_add_program_mask(const char* mask);
int engine_add_exclude_mask(const char* mask);
// Closes the current file of `bdata` when open. Returns 1.
int engine_close_current_file();
// 1 when the handle is not null.
int engine_handle_valid(const void* handle);

// Registers this process with the on-access kernel module as a trusted
// process: 0 when the device accepted request 0x4B10, 1 when it refused it
// or opening it was denied (EACCES), 2 when the device cannot be opened for
// another reason (no device node). Callers ignore failures.
int engine_trusted_probe();
// Replaces the device path of the probe (tests); null restores the default
// (the monitor's device, see files/monitor_device.h).
void set_trusted_probe_device(const char* path);

// Object records in guest memory (zeroed), for hosts and tests; null when
// there is no kernel object or no room. The real path is copied into guest
// memory; 0 when it cannot be.
ScanObject* engine_new_object();
void engine_free_object(ScanObject* object);
int engine_object_set_real_path(ScanObject* object, const char* path);
// The object's file is open on `fd` already (the caller's; it stays open and
// keeps its offset): the read-only passes read through it instead of opening
// the path again, which still serves a cure. `size` is the file's length from
// a status the caller took on fd (-1: unknown, asked again when needed). -1
// as fd forgets it; so does engine_free_object.
// `prefix` (may be null): the first `prefix_length` bytes of the file, read
// from fd by the caller, kept alive by it until the descriptor is forgotten.
void engine_object_set_descriptor(ScanObject* object, int fd, int64_t size = -1,
                                  const unsigned char* prefix = nullptr,
                                  uint32_t prefix_length = 0);
// The descriptor given for the object, or -1; its length as given in `size`
// (may be null), and its prefix in `prefix` and `prefix_length` (both may be
// null; null and 0 when none was given or a file was opened for writing
// since it was given).
int engine_object_descriptor(const ScanObject* object, int64_t* size = nullptr,
                             const unsigned char** prefix = nullptr,
                             uint32_t* prefix_length = nullptr);

// Handle-based twins; 0 or null for a null handle.
CBaseWork* c_base_work_new();
int c_base_work_free(CBaseWork* kernel);
int c_base_work_load_set(CBaseWork* kernel, const char* set_path);
uint32_t c_base_work_scan_object(CBaseWork* kernel, ScanObject* object);
uint32_t c_base_work_set_stop(CBaseWork* kernel, uint32_t value);
char* c_base_work_object_name(CBaseWork* kernel, char* buffer, const char* line);
uint32_t c_base_work_ready(CBaseWork* kernel);
int c_base_work_find_entry(CBaseWork* kernel, ScanObject* object, uint8_t mask);

// A 39000-byte copy of the page whose last four bytes hold the P file's
// position (-1 without a P file). Free it with page_snapshot_restore.
uint8_t* page_snapshot_take(EnginePage* page);
// Copies the snapshot back, seeks the P file to the saved position and frees
// the snapshot; a null page only frees it.
void page_snapshot_restore(EnginePage* page, uint8_t* snapshot);

void set_callback_names(uint32_t value);
void set_callback_records(uint32_t value);

// Checks one object against the loaded bases (the object processing).
uint32_t engine_process_object(CBaseWork& kernel, ScanObject& object);

}  // namespace qivkernel
