// The shield start: one fixed sequence from the saved profile to a running
// engine behind the system proxy.

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "core/commands/steps.h"
#include "core/profile_writes.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shield.h"
#include "core/state_ops.h"
#include "core/status.h"
#include "mihomo_manager/mihomo_manager.h"
#include "util/text.h"

namespace core {
namespace {

using commands::describe;
using tovrin::Result;

constexpr const char* NO_PROFILE = "尚未保存防泄漏配置，请先填写静态 ISP 信息。";
constexpr const char* NO_ACTIVE_ISP = "请先配置有效的静态 ISP 落地代理。";
constexpr const char* NO_FIRST_HOP =
    "未检测到运行中的本机 VPN，请先开启电脑上的 VPN 软件后再启动护盾。";

void stop_child(platform::ChildProcess child) {
    std::optional<platform::ChildProcess> slot(std::move(child));
    mihomo_manager::stop_mihomo_child(slot);
}

// Under `shield_ops`, after a failed start: a proxy that points at the mixed
// port with no engine of ours behind it is given back, and the status
// message says so instead of an earlier start's "on". Each service is asked:
// one left on our port by a failed takeover need not be the primary one,
// which is all the effective proxy shows.
void give_back_dead_port(AppRuntimeState& state, Services& services, const std::string& why) {
    bool engine_running = false;
    {
        auto slot = state.mihomo_child.lock();
        engine_running = slot->has_value() && !(*slot)->try_wait();
    }
    if (engine_running || !services.assert_mutations_allowed().ok()) return;
    if (!services.is_any_service_pointing_to_us(models::MIXED_PORT)) return;
    auto restored = services.restore_system_proxy(services.get_runtime_dir(), models::MIXED_PORT);
    write_message(state,
                  tovrin::fill("护盾未能启动：{} · {}", {why, proxy_restore_text(restored)}));
}

// The blocking half of a start, one start at a time: old engine stopped,
// new engine started, kept and put behind the system proxy, status message.
tovrin::Status bring_up_engine(AppRuntimeState& state, Services& services,
                               const StartTicket& ticket, const std::filesystem::path& config_path,
                               const std::string& landing_server, const std::string& word) {
    std::lock_guard<std::mutex> one_at_a_time(state.engine_starts);
    // No engine for a start that was already called off.
    if (ticket.cancelled()) return tovrin::fail(START_CANCELLED);

    {
        auto slot = state.mihomo_child.lock();
        if (slot.poisoned()) return tovrin::fail(LOCK_POISONED);
        mihomo_manager::stop_mihomo_child(*slot);
    }

    // A stop or quit that lands meanwhile is seen right after the spawn, on
    // this blocking thread, so the engine never outlives a stopped pool.
    Result<platform::ChildProcess> spawned = tovrin::fail(std::string());
    try {
        spawned = services.spawn_mihomo(config_path);
    } catch (...) {
        spawned = tovrin::fail(
            tovrin::fill("启动内核任务失败: {}", {describe(std::current_exception())}));
    }

    // Keeping the engine, taking the proxy over and saying so are one step
    // against stop, clear, emergency restore and the exit clean-up.
    std::lock_guard<std::mutex> ops(state.shield_ops);
    if (!spawned.ok()) {
        if (!ticket.cancelled()) give_back_dead_port(state, services, spawned.error());
        return spawned.message();
    }
    platform::ChildProcess child = std::move(spawned).value();
    if (ticket.cancelled()) {
        stop_child(std::move(child));
        return tovrin::fail(START_CANCELLED);
    }
    bool kept = false;
    {
        auto slot = state.mihomo_child.lock();
        if (!slot.poisoned()) {
            // Only an overlapping start could have put a child here.
            mihomo_manager::stop_mihomo_child(*slot);
            slot->emplace(std::move(child));
            kept = true;
        }
    }
    if (!kept) {
        stop_child(std::move(child));
        give_back_dead_port(state, services, LOCK_POISONED);
        return tovrin::fail(LOCK_POISONED);
    }
    if (ticket.cancelled()) {
        auto slot = state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
        return tovrin::fail(START_CANCELLED);
    }
    auto taken =
        services.enable_system_proxy(services.get_app_data_dir() / "runtime", models::MIXED_PORT);
    if (!taken.ok()) {
        {
            auto slot = state.mihomo_child.lock();
            mihomo_manager::stop_mihomo_child(*slot);
        }
        std::string why = tovrin::fill("接管系统代理失败：{}", {taken.error()});
        give_back_dead_port(state, services, why);
        return tovrin::fail(why);
    }
    write_message(state, tovrin::fill("防泄漏护盾已开启（静态 ISP {} · {}）· {}",
                                      {landing_server, word, taken.value()}));
    return {};
}

// A first hop this start checked, with the profile rewritten around it (in
// memory) and the landing as it was when its protocol was detected.
struct Checked {
    models::ServerProfile profile;
    models::IspLandingConfig probed;
};

// What the engine is to run, in the form it was saved.
struct Rendered {
    models::ServerProfile profile;
    mihomo_manager::RuntimeConfig config;
};

// The profile as one read found it, with the stamps at that read.
struct ProfileRead {
    Result<std::optional<models::ServerProfile>> loaded;
    ReadMark mark;
};

ProfileRead read_profile(CoreContext& ctx) {
    std::lock_guard<std::mutex> file(ctx.state.profile_file);
    auto loaded = ctx.services.load_saved_profile();
    return {std::move(loaded), ReadMark(ctx.state.profile_parts)};
}

// Somebody wrote the first hop since the start read the profile: the
// profile as it is saved now, which the start is to check again.
struct FirstHopRewritten {
    models::ServerProfile saved;
    ReadMark mark;
};

struct CalledOff {};

// How a start's turn on the profile file ended.
using Turn = std::variant<CalledOff, tovrin::UserMessage, FirstHopRewritten, Rendered>;

// The start's own fields, written into the profile as it is on disk now:
// the checks before take seconds, and what others wrote meanwhile (a
// landing, a mode) stands. The first hop was derived from the profile the
// start read, so it is written only while nobody has written the first hop
// since that read, whatever their request's number; otherwise nothing is
// written and the start checks the hop saved now. The detected protocol is
// written only while the saved landing is the one probed and nobody wrote
// the landing since the read. Then, in the same turn on the file, the engine
// configuration is rendered from that profile with the routing mode as it is
// now: a mode or landing set during the checks is what the engine runs.
Turn save_and_render(CoreContext& ctx, const StartTicket& ticket, const ReadMark& read,
                     const Checked& checked) {
    AppRuntimeState& state = ctx.state;
    std::lock_guard<std::mutex> file(state.profile_file);
    if (ticket.cancelled()) return CalledOff{};
    auto loaded = ctx.services.load_saved_profile();
    if (read.written_since(state.profile_parts, ProfilePart::FirstHop)) {
        // The hop checked is not the one saved, and which one is saved is
        // known only from the file.
        if (!loaded.ok()) return loaded.message();
        if (!loaded->has_value()) return tovrin::fail(NO_PROFILE);
        return FirstHopRewritten{std::move(**loaded), ReadMark(state.profile_parts)};
    }
    // Unreadable or gone meanwhile: nothing of ours to write into; the
    // start goes on with its own copy.
    models::ServerProfile current = checked.profile;
    if (loaded.ok() && loaded->has_value()) {
        models::ServerProfile write = std::move(**loaded);
        copy_part(write, checked.profile, ProfilePart::FirstHop);
        if (write.isp_landing && *write.isp_landing == checked.probed &&
            !read.written_since(state.profile_parts, ProfilePart::Landing))
            write.isp_landing->protocol = checked.profile.isp_landing->protocol;
        // A failed save does not stop the start, and stamps nothing.
        if (ctx.services.save_profile_to_disk(write).ok())
            state.profile_parts.wrote(ProfilePart::FirstHop, ticket.number());
        current = std::move(write);
    }

    if (!current.active_isp()) return tovrin::fail(NO_ACTIVE_ISP);
    models::RoutingMode mode;
    {
        auto runtime_mode = state.routing_mode.lock();
        mode = runtime_mode.poisoned() ? current.routing_mode : *runtime_mode;
    }
    // A stop that came while the profile was written still keeps the
    // configuration (and the landing's password in it) off the disk.
    if (ticket.cancelled()) return CalledOff{};
    auto config = ctx.services.write_runtime_config(current, mode);
    if (!config.ok()) return config.message();
    return Rendered{std::move(current), std::move(config).value()};
}

// The checks of a start for one saved profile: an active landing, the first
// hop confirmed or found (on the blocking pool), the landing's protocol
// detected through it. Nothing is written.
platform::Task<Result<Checked>> check_first_hop(CoreContext& ctx, const StartTicket& ticket,
                                                models::ServerProfile profile,
                                                std::filesystem::path runtime_dir) {
    Services& services = ctx.services;
    profile.relay_mode = models::RelayMode::LocalVpn;
    if (!profile.active_isp()) co_return tovrin::fail(NO_ACTIVE_ISP);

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
    // A start called off writes nothing: no profile, no configuration, no engine.
    if (ticket.cancelled()) co_return tovrin::fail(START_CANCELLED);
    const models::LocalVpnConfig hop = std::move(*resolved).value();

    Checked checked{std::move(profile), {}};
    models::ServerProfile& p = checked.profile;
    checked.probed = *p.isp_landing;
    p.server_ip = hop.kind == models::LocalVpnKind::TunPassthrough
                      ? std::string("local-tun-vpn")
                      : hop.host + ":" + std::to_string(hop.port);
    p.local_vpn = hop;
    if (!p.isp_landing->explicit_protocol) {
        auto detect = services.auto_detect_isp_protocol(*p.isp_landing, hop);
        p.isp_landing->protocol = co_await std::move(detect);
    }
    co_return checked;
}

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

platform::Task<Result<models::ShieldStatus>> start_shield(CoreContext& ctx, StartTicket ticket) {
    AppRuntimeState& state = ctx.state;
    Services& services = ctx.services;

    if (auto gate = services.assert_mutations_allowed(); !gate.ok()) co_return gate.message();

    ProfileRead read = read_profile(ctx);
    if (!read.loaded.ok()) co_return read.loaded.message();
    if (!read.loaded->has_value()) co_return tovrin::fail(NO_PROFILE);
    models::ServerProfile saved = std::move(**read.loaded);
    ReadMark mark = read.mark;
    const std::filesystem::path runtime_dir = services.get_app_data_dir() / "runtime";

    // Checked, then written and rendered; again for a first hop somebody
    // saved during the checks, until the engine is to run one that this
    // start checked. The rewritten profile is kept whatever happens next,
    // and the engine runs what is saved once it is.
    std::optional<Rendered> rendered;
    while (!rendered) {
        // A start called off checks nothing more: no probe, no scan.
        if (ticket.cancelled()) co_return tovrin::fail(START_CANCELLED);
        auto checked = co_await check_first_hop(ctx, ticket, std::move(saved), runtime_dir);
        if (!checked.ok()) co_return checked.message();
        Turn turn = save_and_render(ctx, ticket, mark, *checked);
        if (std::holds_alternative<CalledOff>(turn)) co_return tovrin::fail(START_CANCELLED);
        if (auto* failure = std::get_if<tovrin::UserMessage>(&turn)) co_return *failure;
        if (auto* later = std::get_if<FirstHopRewritten>(&turn)) {
            saved = std::move(later->saved);
            mark = later->mark;
            continue;
        }
        rendered.emplace(std::get<Rendered>(std::move(turn)));
    }
    const models::IspLandingConfig& landing = *rendered->profile.isp_landing;
    const std::string landing_server = landing.server;
    const std::string word = landing.protocol == models::IspProtocol::Socks5 ? "SOCKS5" : "HTTP";
    const std::filesystem::path config_path = rendered->config.config_path;

    std::optional<tovrin::Status> up;
    std::exception_ptr failed;
    try {
        auto job =
            platform::run_blocking([&state, &services, &ticket, config_path, landing_server, word] {
                return bring_up_engine(state, services, ticket, config_path, landing_server, word);
            });
        up.emplace(co_await std::move(job));
    } catch (...) {
        failed = std::current_exception();
    }
    if (!up) co_return tovrin::fail(tovrin::fill("启动内核任务失败: {}", {describe(failed)}));
    if (!up->ok()) co_return up->message();

    co_return get_shield_status(ctx);
}

platform::Task<Result<models::ShieldStatus>> start_shield(CoreContext& ctx) {
    return start_shield(ctx, StartTicket(ctx.state));
}

StartTicket::StartTicket(AppRuntimeState& state)
    : state_(&state),
      takedowns_(Since::now(state.takedowns)),
      number_(state.profile_requests.note()) {
    state.start_began();
}

StartTicket::~StartTicket() {
    if (state_) state_->start_ended();
}

StartTicket::StartTicket(StartTicket&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      takedowns_(other.takedowns_),
      number_(other.number_) {}

bool StartTicket::cancelled() const {
    return state_->quitting.load(std::memory_order_seq_cst) || takedowns_.overtaken();
}

}  // namespace core
