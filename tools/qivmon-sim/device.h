// The device side of qivmon-sim as a back end sees it. The FUSE device
// (main.cpp) hands what happens at the device to the back end through
// Backend; the back end writes device output through device_output.
//
// Threads: the FUSE loop calls the Backend hooks without holding the device's
// own lock, so a back end may call device_output and device_clear_output from
// inside a hook and from threads of its own, holding its own lock.
#ifndef QIV_TOOLS_QIVMON_SIM_DEVICE_H
#define QIV_TOOLS_QIVMON_SIM_DEVICE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qivsim {

class Backend {
public:
    virtual ~Backend() = default;

    // A device handle was opened by the thread `tid`; `writer`: opened for
    // writing, which registers a daemon until it unregisters or closes.
    virtual void device_opened(uint64_t handle, pid_t tid, bool writer) = 0;
    // A registered handle sent the unregister record or was closed.
    virtual void device_unregistered(uint64_t handle) = 0;
    // A write to the device brings `records` whole records, handed to
    // record_written next.
    virtual void write_begun(std::size_t records) { (void)records; }
    // One whole record written to the device (header length already checked).
    virtual void record_written(const uint8_t* record, std::size_t size) = 0;
    // Request 0x4B10 (trusted) or 0x4B11 (exempt) from the thread `tid`, root.
    virtual void process_marked(pid_t tid, bool trusted) = 0;
    // Request 0x40044B21 with its value.
    virtual void cache_size(int value) = 0;
    // A control command the device side does not know; the answer line
    // ("ok ..." or "error ..."), or empty when the back end does not know it either.
    virtual std::string control(const std::string& word, const std::string& arg) = 0;
};

// Queues bytes as one chunk of device output and wakes the device's pollers.
// An urgent chunk goes before every chunk that is not urgent and that no
// read has started on yet (held opens before notifications).
void device_output(std::vector<uint8_t> bytes, bool urgent = false);
// Drops every chunk of device output not yet read.
void device_clear_output();
// Drops the chunks no read has started on for which drop(bytes) is true.
void device_drop_output(const std::function<bool(const std::vector<uint8_t>&)>& drop);

}  // namespace qivsim

#endif  // QIV_TOOLS_QIVMON_SIM_DEVICE_H
