// The shipped qivscanner over the demo bases with a FIFO planted in the
// bases folder: the load fails at once instead of waiting for a writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scanner/tests/test_env.h"

using namespace scantest;
namespace fs = std::filesystem;

namespace {

TEST(HostileBases, FifoInPlaceOfABasesFileFailsTheLoadAtOnce) {
    for (const char* name : {"ovu.set", "demo.avc", "ovu.vnd"}) {
        SCOPED_TRACE(name);
        ScanEnv env;
        fs::remove_all(env.dir / "bases");
        fs::copy(fs::path(QIV_DEMO_DIR) / "bases", env.dir / "bases", fs::copy_options::recursive);
        write_file(env.dir / "trusted.key", read_file(std::string(QIV_DEMO_DIR) + "/trusted.key"));
        env.keys["path"]["TrustedKeyFile"] = env.dir / "trusted.key";
        env.write_config();
        const std::string planted = env.dir / ("bases/" + std::string(name));
        ASSERT_EQ(unlink(planted.c_str()), 0);
        ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        // Nobody ever opens the FIFO's other end: a scanner that waits on
        // it never ends.
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 55) << r.out << r.err;
    }
}

}  // namespace
