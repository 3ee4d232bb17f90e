#include "middleware/file_writer.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "middleware/manager.h"
#include "middleware/string_to_file_saver.h"

namespace mw {

// A saver that tells its writer when it ends, whether after its finishing
// work or without it.
class SerialFileWriter::Saver : public StringToFileSaver {
public:
    Saver(SerialFileWriter& writer, const std::string& path, const std::string& text)
        : StringToFileSaver(path, text), writer_(writer) {}
    // Deleted without its finishing work (the loop itself is going away):
    // nothing more is started.
    ~Saver() override { tell(false); }

    void finish() override {
        struct Tell {
            Saver& s;
            ~Tell() { s.tell(true); }
        } tell{*this};
        StringToFileSaver::finish();
    }

private:
    void tell(bool go_on) {
        if (told_) return;
        told_ = true;
        writer_.ended(target, go_on);
    }

    SerialFileWriter& writer_;
    bool told_ = false;
};

SerialFileWriter::SerialFileWriter(std::function<Manager&()> loop) : loop_(std::move(loop)) {
    if (!loop_) loop_ = []() -> Manager& { return Manager::instance(); };
}

void SerialFileWriter::save(const std::string& path, const std::string& text) {
    auto it = files_.find(path);
    if (it != files_.end()) {
        it->second = text;
        return;
    }
    start(path, text);
}

void SerialFileWriter::start(const std::string& path, const std::string& text) {
    auto saver = std::make_unique<Saver>(*this, path, text);
    if (saver->descriptor() < 0) {
        throw std::runtime_error("cannot create a temporary file beside " + path);
    }
    files_[path];  // in flight from here on
    Manager& loop = loop_();
    if (!loop.stopped()) {
        loop.add(saver.release());
        return;
    }
    // The exit sequence: no iteration will run this saver any more.
    saver->complete_on_exit();
    saver->finish();
}

void SerialFileWriter::ended(const std::string& path, bool go_on) {
    auto it = files_.find(path);
    if (it == files_.end()) return;
    std::optional<std::string> waiting = std::move(it->second);
    files_.erase(it);
    if (!waiting || !go_on) return;
    try {
        start(path, *waiting);
    } catch (const std::exception& e) {
        std::cerr << "middleware: " << e.what() << std::endl;
    }
}

}  // namespace mw
