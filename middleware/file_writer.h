// SerialFileWriter: the broker's writer of its own data files
// ("scheduller.qiv", "statistics.qiv"). Each text goes through a
// StringToFileSaver on the poll loop, and one file has at most one write in
// flight: a text asked for while a write of the same file is in flight waits,
// and only the newest waiting text is written once that write has finished.
// So the file always ends up with the newest text, never an older one that
// happened to finish last.
//
// When the loop has been stopped (the exit sequence completes the writes in
// flight), a waiting text is written at once in place of through the loop.
//
// Single thread, like the broker. Not copyable; must outlive the savers it
// starts (the dispatcher's writer lives as long as the process).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace mw {

class Manager;

class SerialFileWriter {
public:
    // `loop` gives the Manager that runs the savers (Manager::instance by
    // default).
    explicit SerialFileWriter(std::function<Manager&()> loop = nullptr);
    SerialFileWriter(const SerialFileWriter&) = delete;
    SerialFileWriter& operator=(const SerialFileWriter&) = delete;

    // Writes `text` to `path` through the loop, or queues it behind the write
    // in flight. Throws std::runtime_error when the temporary file cannot be
    // created (nothing is then in flight for the path).
    void save(const std::string& path, const std::string& text);

    // Whether a write of `path` is in flight.
    bool busy(const std::string& path) const { return files_.count(path) != 0; }

private:
    class Saver;
    friend class Saver;

    void start(const std::string& path, const std::string& text);
    // A saver of `path` has ended (written or not); `go_on`: start the text
    // waiting behind it.
    void ended(const std::string& path, bool go_on);

    std::function<Manager&()> loop_;
    // Paths with a write in flight, and the newest text waiting behind it.
    std::map<std::string, std::optional<std::string>> files_;
};

}  // namespace mw
