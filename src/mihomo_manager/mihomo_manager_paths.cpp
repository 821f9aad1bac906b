#include "mihomo_manager/mihomo_manager.h"
#include "platform/host.h"

namespace mihomo_manager {

std::filesystem::path get_app_data_dir() {
    // Derived afresh at every call: a changed HOME takes effect at once.
    if (auto base = platform::user_data_dir()) return *base / "tovrin";
    return std::filesystem::path(".") / "tovrin";
}

}  // namespace mihomo_manager
