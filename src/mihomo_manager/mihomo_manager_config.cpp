// Kept apart from the other runtime helpers: only this step needs the renderer.

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "platform/current_exe.h"
#include "templates/templates.h"
#include "util/text.h"

namespace mihomo_manager {

// Order matters: the folder must exist before the geo copy and the write. A failed geo copy is not
// reported; only a failed folder creation or file write ends with an error.
tovrin::Result<RuntimeConfig> write_runtime_config(const models::ServerProfile& profile,
                                                   models::RoutingMode mode) {
    const auto runtime_dir = get_runtime_dir();
    if (int err = detail::create_dir_all(runtime_dir))
        return tovrin::fail(
            tovrin::fill("创建 runtime 目录失败: {}", {tovrin::os_error_text(err)}));

    detail::copy_geo_files(platform::current_exe_dir(), runtime_dir);

    // A fresh secret is drawn on each call and rendered into the text, so every write gives the
    // engine a new controller secret; the same value goes back in out.secret.
    RuntimeConfig out{runtime_dir / "config.yaml", detail::generate_controller_secret()};
    const std::string text = templates::render_mihomo_config(profile, mode, out.secret);
    // write_owner_only narrows the file to 0600 before writing, so the secret is never written
    // into a file with wider bits.
    if (int err = detail::write_owner_only(out.config_path, text))
        return tovrin::fail(
            tovrin::fill("写入 mihomo config.yaml 失败: {}", {tovrin::os_error_text(err)}));
    return out;
}

}  // namespace mihomo_manager
