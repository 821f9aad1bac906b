// The shield start: one fixed sequence from the saved profile to a running
// engine behind the system proxy.

#include <exception>
#include <mutex>

#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shield.h"
#include "core/state_ops.h"
#include "core/status.h"
#include "mihomo_manager/mihomo_manager.h"
#include "util/text.h"

namespace core {
namespace {

using tovrin::Result;

constexpr const char* NO_PROFILE = "尚未保存防泄漏配置，请先填写静态 ISP 信息。";
constexpr const char* NO_ACTIVE_ISP = "请先配置有效的静态 ISP 落地代理。";
constexpr const char* NO_FIRST_HOP =
    "未检测到运行中的本机 VPN，请先开启电脑上的 VPN 软件后再启动护盾。";

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return "unknown error";
}

void stop_child(platform::ChildProcess child) {
    std::optional<platform::ChildProcess> slot(std::move(child));
    mihomo_manager::stop_mihomo_child(slot);
}

// Counts the start as in flight for as long as the coroutine runs.
class InFlight {
  public:
    explicit InFlight(AppRuntimeState& state)
        : state_(state), takedowns_(state.takedowns.load(std::memory_order_seq_cst)) {
        state_.start_began();
    }
    ~InFlight() { state_.start_ended(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // A stop, clear, emergency restore or quit landed since the start began.
    bool cancelled() const {
        return state_.quitting.load(std::memory_order_seq_cst) ||
               state_.takedowns.load(std::memory_order_seq_cst) != takedowns_;
    }

  private:
    AppRuntimeState& state_;
    uint64_t takedowns_;
};

}  // namespace

models::LocalVpnConfig first_hop_from(const models::DetectedLocalVpn& found) {
    models::LocalVpnConfig hop;
    hop.kind = found.kind;
    hop.protocol = found.protocol;
    hop.host = found.host;
    hop.port = found.port;
    hop.process_name = found.process_name;
    hop.label = found.detail;
    return hop;
}

Result<models::LocalVpnConfig> resolve_first_hop(
    Services& services, const std::filesystem::path& runtime_dir,
    const std::optional<models::LocalVpnConfig>& saved) {
    if (saved && saved->kind == models::LocalVpnKind::TunPassthrough) return *saved;
    if (saved) {
        if (auto protocol =
                services.probe_local_proxy_protocol(tovrin::trim(saved->host), saved->port)) {
            models::LocalVpnConfig hop = *saved;
            hop.kind = models::LocalVpnKind::LocalProxy;
            hop.protocol = *protocol;
            return hop;
        }
    }
    models::DetectedLocalVpn found = services.detect_local_vpn(runtime_dir);
    if (!found.detected) return tovrin::fail(NO_FIRST_HOP);
    return first_hop_from(found);
}

platform::Task<Result<models::ShieldStatus>> start_shield(CoreContext& ctx) {
    AppRuntimeState& state = ctx.state;
    Services& services = ctx.services;
    InFlight flight(state);

    if (auto gate = services.assert_mutations_allowed(); !gate.ok()) co_return gate.message();

    auto loaded = services.load_saved_profile();
    if (!loaded.ok()) co_return loaded.message();
    if (!loaded->has_value()) co_return tovrin::fail(NO_PROFILE);
    models::ServerProfile profile = std::move(**loaded);
    profile.relay_mode = models::RelayMode::LocalVpn;

    models::RoutingMode mode;
    {
        auto current = state.routing_mode.lock();
        mode = current.poisoned() ? profile.routing_mode : *current;
    }

    const std::filesystem::path runtime_dir = services.get_app_data_dir() / "runtime";

    auto active = profile.active_isp();
    if (!active) co_return tovrin::fail(NO_ACTIVE_ISP);
    const std::string landing_server = active->server;

    // The first hop: a blocking check or scan, off the task pool.
    std::optional<Result<models::LocalVpnConfig>> resolved;
    std::exception_ptr failed;
    try {
        auto saved = profile.local_vpn;
        auto job = platform::run_blocking([&services, runtime_dir, saved] {
            return resolve_first_hop(services, runtime_dir, saved);
        });
        resolved.emplace(co_await std::move(job));
    } catch (...) {
        failed = std::current_exception();
    }
    if (!resolved)
        co_return tovrin::fail(tovrin::fill("校验本机 VPN 异常: {}", {describe(failed)}));
    if (!resolved->ok()) co_return resolved->message();
    const models::LocalVpnConfig hop = std::move(*resolved).value();

    profile.server_ip = hop.kind == models::LocalVpnKind::TunPassthrough
                            ? std::string("local-tun-vpn")
                            : hop.host + ":" + std::to_string(hop.port);
    profile.local_vpn = hop;

    if (!profile.isp_landing->explicit_protocol) {
        auto detect = services.auto_detect_isp_protocol(*profile.isp_landing, hop);
        models::IspProtocol protocol = co_await std::move(detect);
        profile.isp_landing->protocol = protocol;
    }

    // The rewritten profile is kept whatever happens next; a failed save
    // does not stop the start.
    (void)services.save_profile_to_disk(profile);

    auto config = services.write_runtime_config(profile, mode);
    if (!config.ok()) co_return config.message();

    // No engine for a start that was already called off.
    if (flight.cancelled()) co_return tovrin::fail(START_CANCELLED);

    {
        auto slot = state.mihomo_child.lock();
        if (slot.poisoned()) co_return tovrin::fail(LOCK_POISONED);
        mihomo_manager::stop_mihomo_child(*slot);
    }

    // The engine start and its readiness wait block: off the task pool. A
    // stop or quit that lands meanwhile is seen right after the spawn, on the
    // blocking thread itself, so the engine never outlives a stopped pool.
    std::optional<Result<platform::ChildProcess>> spawned;
    try {
        const std::filesystem::path config_path = config->config_path;
        auto job = platform::run_blocking(
            [&services, &flight, config_path]() -> Result<platform::ChildProcess> {
                auto child = services.spawn_mihomo(config_path);
                if (child.ok() && flight.cancelled()) {
                    stop_child(std::move(child).value());
                    return tovrin::fail(START_CANCELLED);
                }
                return child;
            });
        spawned.emplace(co_await std::move(job));
    } catch (...) {
        failed = std::current_exception();
    }
    if (!spawned) co_return tovrin::fail(tovrin::fill("启动内核任务失败: {}", {describe(failed)}));
    if (!spawned->ok()) co_return spawned->message();

    std::string takeover_text;
    {
        // Keeping the engine and taking the proxy over are one step against
        // stop, clear, emergency restore and the exit clean-up.
        std::lock_guard<std::mutex> ops(state.shield_ops);
        platform::ChildProcess child = std::move(*spawned).value();
        if (flight.cancelled()) {
            stop_child(std::move(child));
            co_return tovrin::fail(START_CANCELLED);
        }
        {
            auto slot = state.mihomo_child.lock();
            if (slot.poisoned()) {
                stop_child(std::move(child));
                co_return tovrin::fail(LOCK_POISONED);
            }
            // Only an overlapping start can have put a child here.
            mihomo_manager::stop_mihomo_child(*slot);
            slot->emplace(std::move(child));
        }
        if (flight.cancelled()) {
            auto slot = state.mihomo_child.lock();
            mihomo_manager::stop_mihomo_child(*slot);
            co_return tovrin::fail(START_CANCELLED);
        }
        auto taken = services.enable_system_proxy(services.get_app_data_dir() / "runtime",
                                                  models::MIXED_PORT);
        if (!taken.ok()) {
            auto slot = state.mihomo_child.lock();
            mihomo_manager::stop_mihomo_child(*slot);
            co_return tovrin::fail(tovrin::fill("接管系统代理失败：{}", {taken.error()}));
        }
        takeover_text = std::move(taken).value();
    }

    const std::string word =
        profile.isp_landing->protocol == models::IspProtocol::Socks5 ? "SOCKS5" : "HTTP";
    write_message(state, tovrin::fill("防泄漏护盾已开启（静态 ISP {} · {}）· {}",
                                      {landing_server, word, takeover_text}));

    co_return get_shield_status(ctx);
}

}  // namespace core
