#include "support/engine_standin.h"

#include "support/sandbox.h"

namespace testsupport {

std::filesystem::path engine_standin_path() { return bin_dir() / "mihomo"; }

std::filesystem::path install_engine_standin(const std::filesystem::path& app_data_dir) {
    auto link = app_data_dir / "bin" / "mihomo";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(engine_standin_path(), link);
    return link;
}

}  // namespace testsupport
