#pragma once
// Switching the shield on and off: the engine and the system proxy as a pair.

#include <cstdint>
#include <filesystem>

#include "core/context.h"
#include "core/requests.h"
#include "models.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace core {

inline constexpr const char* START_CANCELLED =
    "护盾启动已取消：启动过程中网络已被关闭、恢复或程序正在退出。";

// A start's reference point, taken when its command arrives: the takedown
// count then, and its place among the starts in flight that the exit
// clean-up waits for (until the ticket is destroyed). Move-only.
class StartTicket {
  public:
    explicit StartTicket(AppRuntimeState& state);
    ~StartTicket();
    StartTicket(StartTicket&& other) noexcept;
    StartTicket& operator=(StartTicket&&) = delete;
    StartTicket(const StartTicket&) = delete;

    // A stop, clear, emergency restore or quit came after the ticket.
    bool cancelled() const;
    // The start's place among the requests that write the profile.
    uint64_t number() const { return number_; }

  private:
    AppRuntimeState* state_;
    Since takedowns_;
    uint64_t number_;
};

// Task. Safe-mode gate, saved profile, first hop, ISP protocol, then the
// start's fields saved into the profile as it is now and the engine
// configuration rendered from that, with the routing mode as it is then
// (first hop on the blocking pool). The engine runs only a first hop this
// start checked: when anybody wrote the first hop since the start read the
// profile, the start checks the one saved since, or answers why it cannot
// with nothing written. Then in one job on the blocking pool, one start at a time: old engine
// stopped, new engine started and kept, system proxy taken over and the status message written;
// answers the shield status. Gives up with START_CANCELLED when a stop,
// clear, emergency restore or quit came after `ticket`, leaving its own
// engine stopped and the proxy untouched. A start that fails once it has
// stopped the old engine leaves no proxy pointing at the mixed port unless
// an engine of ours is running there.
platform::Task<tovrin::Result<models::ShieldStatus>> start_shield(CoreContext& ctx,
                                                                  StartTicket ticket);
// As above with a ticket taken now, on the calling thread.
platform::Task<tovrin::Result<models::ShieldStatus>> start_shield(CoreContext& ctx);

// The first hop a detection found, labelled with what the detection said.
models::LocalVpnConfig first_hop_from(const models::DetectedLocalVpn& found);

// Blocking: the saved first hop when it still answers (a tunnel adapter is
// trusted as is), else a fresh scan's find.
tovrin::Result<models::LocalVpnConfig> resolve_first_hop(
    Services& services, const std::filesystem::path& runtime_dir,
    const std::optional<models::LocalVpnConfig>& saved);

// Synchronous. Stop the engine, then (outside safe mode) restore the proxy
// and write the status message; answer the shield status. "状态锁异常" with
// nothing changed when the engine lock is poisoned.
tovrin::Result<models::ShieldStatus> stop_shield(CoreContext& ctx);

// As stop_shield, and also restores the environment guard (also when the
// proxy restore failed).
tovrin::Result<models::ShieldStatus> emergency_restore_network(CoreContext& ctx);

// Stop the engine, restore the proxy (outside safe mode), delete the saved
// profile. A failed restore answers "系统代理恢复提示：{}" and keeps the
// profile, so the user is not left behind a dead port without a way back.
tovrin::Status clear_profile(CoreContext& ctx);

}  // namespace core
