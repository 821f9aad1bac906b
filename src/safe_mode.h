#pragma once
// The read-only mode: while another host-level guard's anchor file is present
// or TOVRIN_SAFE_MODE is on, nothing may change the host. Tested anew at
// every call, so a change takes effect at the next one.

#include <optional>
#include <string>

#include "models.h"
#include "util/result.h"

namespace safe_mode {

inline constexpr const char* ANCHOR_FILE = "/etc/pf.anchors/com.orvell.egress";
inline constexpr const char* ENV_VAR = "TOVRIN_SAFE_MODE";

inline constexpr const char* HOST_LOCK_REFUSAL =
    "安全硬锁拦截：检测到宿主机已有 com.orvell.egress "
    "防泄漏工程，严禁修改本机防火墙或启动 TUN！请在独立 Windows 测试机或干净虚拟机中执行。";
inline constexpr const char* ENV_LOCK_REFUSAL =
    "当前处于 TOVRIN_SAFE_MODE=1 安全模式，已拦截系统网络写操作。";
inline constexpr const char* ANCHOR_REASON =
    "检测到本机已存在生产级防泄漏锚点 (com.orvell.egress)，已强制锁定 Safe "
    "Mode：禁止修改本机防火墙、代理或启动内核。";
inline constexpr const char* ENV_REASON =
    "环境变量 TOVRIN_SAFE_MODE=1 已启用：仅允许只读预览与体检，不修改系统网络。";
inline constexpr const char* NORMAL_REASON =
    "当前为独立运行环境，允许启动隔离 mihomo 内核并自动接管系统代理。";

// Nothing when changes to the host are allowed, else the refusal.
tovrin::Status assert_mutations_allowed();

// The environment safety report for the panel.
models::EnvironmentSafety detect_environment_safety(std::optional<std::string> mihomo_binary_path,
                                                    bool ssh_binary_found,
                                                    std::string app_data_dir);

}  // namespace safe_mode
