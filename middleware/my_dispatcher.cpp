#include "middleware/my_dispatcher.h"

#include <unistd.h>

namespace mw {

MyDispatcher& MyDispatcher::instance() {
    static MyDispatcher* d = new MyDispatcher();
    return *d;
}

void MyDispatcher::removeTempFiles() {
    for (const std::string& path : tempFiles) ::unlink(path.c_str());
    tempFiles.clear();
}

}  // namespace mw
