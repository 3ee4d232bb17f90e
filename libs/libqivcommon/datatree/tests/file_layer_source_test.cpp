// Container files and signed files read through the platform file layer:
// a registered temporary name is served from memory like a disk file.
#include <cstdlib>

#include "datatree/container.h"
#include "datatree/sign5.h"
#include "files/file_layer.h"
#include "files/temp_files.h"
#include "test_util.h"

namespace {

std::string memory_file_with(const std::vector<uint8_t>& data) {
    char name[4096];
    qivio::make_temp_file_name(nullptr, "dt", nullptr, name, sizeof name);
    qivio::FileHandle h =
        qivio::open_named_file(name, 0xC0000000u, 0, nullptr, qivio::kDispCreateAlways);
    EXPECT_NE(h, qivio::kInvalidHandle);
    uint32_t written = 0;
    EXPECT_EQ(qivio::write_file_handle(h, data.data(), uint32_t(data.size()), &written), 1);
    qivio::close_file_handle(h);
    return name;
}

TEST(DataTreeFileLayer, MemoryFilesLoadAndVerifyLikeDiskFiles) {
    dttest::install_hooks();
    std::string tree_file = memory_file_with(dttest::read_file(dttest::fixture("nested.vrsw")));
    DTNode* root = nullptr;
    ASSERT_EQ(load_data_tree_file(tree_file.c_str(), &root), 1);
    EXPECT_EQ(dttest::dump(root), dttest::read_text(dttest::fixture("nested.expect")));
    dt_free_node(root, nullptr);

    std::string signed_file = memory_file_with(dttest::read_file(dttest::fixture("one.sig")));
    auto key = dttest::read_file(dttest::fixture("a.key"));
    const void* keys[] = {key.data()};
    EXPECT_EQ(sign_check_file(signed_file.c_str(), 0, keys, 1, 0), 0);
    // Reading it twice starts from the beginning again.
    EXPECT_EQ(sign_check_file(signed_file.c_str(), 0, keys, 1, 0), 0);
    qivio::release_temp_files();
}

}  // namespace
