/*
 * Maps a command name to its table entry, reads the JSON arguments and turns each body's result
 * into an ok flag plus payload: compact JSON on success, the message text on failure. Synchronous
 * entries run and answer on the calling thread before dispatch_command returns. Task entries first
 * take their arrival reference points on the dispatching thread, then run as a coroutine spawned
 * on the task pool and answer through a shared once-only wrapper. A throw from either kind becomes
 * a failure text naming the command, and handle_command makes sure unknown names are answered too.
 */
#include "core/dispatcher.h"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/commands/commands.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shield.h"
#include "core/status.h"
#include "models_json.h"
#include "util/text.h"

namespace core {
namespace {

using Json = nlohmann::json;
using tovrin::Result;

// The answer exactly as it will be sent. A default-constructed one is a failure with an empty
// payload, so every path that sends it must set it first.
struct Answer {
    bool ok = false;
    std::string payload;
};

// The success payload of a command that yields no value, as status_answer returns for an ok
// status.
Answer null_answer() { return {true, "null"}; }
Answer failure(std::string text) { return {false, std::move(text)}; }

template <class T>
Answer value_answer(const T& value) {
    // Success carries the value serialised as compact JSON; result_answer below picks this or the
    // error text by r.ok().
    return {true, ::json::to_compact(value)};
}
template <class T>
Answer result_answer(const Result<T>& r) {
    return r.ok() ? value_answer(r.value()) : failure(r.error());
}
Answer status_answer(const tovrin::Status& s) {
    return s.ok() ? null_answer() : failure(s.error());
}

// An unreadable argument text holds no keys, so every argument reads as missing.
Json parse_args(const std::string& text) {
    // Parsing without exceptions turns bad text into a discarded value instead of a throw. A
    // non-object such as "[1]" or "5" is replaced by an empty object as well, so read_arg then
    // reports the key as missing.
    Json args = Json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return Json::object();
    return args;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return tovrin::fill("invalid args `{}` for command `{}`: {}", {key, command, reason});
}

template <class T>
Result<T> read_arg(const Json& args, std::string_view key, std::string_view command) {
    // A missing key nests the reason in the common prefix. For key "mode" of set_routing_mode the
    // text is "invalid args `mode` for command `set_routing_mode`: command set_routing_mode
    // missing required key mode".
    auto it = args.find(key);
    if (it == args.end())
        return tovrin::fail(invalid_args(
            key, command, tovrin::fill("command {} missing required key {}", {command, key})));
    // A present key whose value does not convert to T, such as a wrong type, takes the
    // conversion's own error as the reason.
    auto value = ::json::from_value<T>(*it);
    if (!value.ok()) return tovrin::fail(invalid_args(key, command, value.error()));
    return value;
}

// `ispLanding`: absent and null both mean no landing.
Result<std::optional<models::IspLandingConfig>> read_isp_landing(const Json& args,
                                                                 std::string_view command) {
    auto it = args.find("ispLanding");
    // Unlike read_arg, a missing key is not an error here.
    if (it == args.end() || it->is_null()) return std::optional<models::IspLandingConfig>();
    auto value = ::json::from_value<models::IspLandingConfig>(*it);
    if (!value.ok()) return tovrin::fail(invalid_args("ispLanding", command, value.error()));
    return std::optional<models::IspLandingConfig>(std::move(value).value());
}

// Uses a plain return, so it fits only the synchronous bodies. The task bodies are coroutines and
// must co_return, which is why they spell read_arg out by hand.
#define READ_ARG(var, type, key, command)          \
    auto var = read_arg<type>(args, key, command); \
    if (!var.ok()) return failure(var.error());

// What a task command takes on the dispatching thread, before its task
// first runs on the pool: the window sends commands in the user's order,
// and a task that waits before it writes leaves alone what was sent after it
// in that order and took effect (a stop after a start, a restore after an
// apply, a mode set after a save).
struct Arrival {
    // Each field is set only for the matching Takes of the entry. A task body dereferences its
    // field directly (*arrival.profile, *arrival.guard, *arrival.start), so an entry's takes must
    // match what its body reads.
    std::optional<StartTicket> start;
    std::optional<commands::ProfileRequest> profile;
    std::optional<Since> guard;
};

// Which reference points a task command takes when it arrives.
enum class Takes { Nothing, StartTicket, ProfileRequest, GuardApply };

// Called on the dispatching thread before the task is spawned. That makes the reference point
// follow the order of dispatch, not the order in which pool threads happen to run.
Arrival arrive(AppRuntimeState& state, Takes takes) {
    Arrival a;
    switch (takes) {
        case Takes::Nothing:
            break;
        case Takes::StartTicket:
            a.start.emplace(state);
            break;
        case Takes::ProfileRequest:
            a.profile = commands::ProfileRequest::arrive(state);
            break;
        case Takes::GuardApply:
            a.guard = commands::guard_apply_arrives(state);
            break;
    }
    return a;
}

using SyncBody = Answer (*)(CoreContext&, const Json&);
using TaskBody = platform::Task<Answer> (*)(CoreContext&, Json, Arrival);

// ---- Synchronous bodies -------------------------------------------------

Answer run_get_environment_safety(CoreContext& ctx, const Json&) {
    return value_answer(get_environment_safety(ctx.services));
}
Answer run_load_profile(CoreContext& ctx, const Json&) {
    return result_answer(ctx.services.load_saved_profile());
}
Answer run_get_shield_status(CoreContext& ctx, const Json&) {
    return value_answer(get_shield_status(ctx));
}
Answer run_get_env_guard_status(CoreContext& ctx, const Json&) {
    return value_answer(
        ctx.services.get_env_guard_status(ctx.services.get_app_data_dir() / "runtime"));
}
Answer run_preview_dry_run_bundle(CoreContext& ctx, const Json& args) {
    READ_ARG(profile, models::ServerProfile, "profile", "preview_dry_run_bundle");
    READ_ARG(mode, models::RoutingMode, "mode", "preview_dry_run_bundle");
    return value_answer(ctx.services.render_dry_run_bundle(*profile, *mode));
}
Answer run_set_routing_mode(CoreContext& ctx, const Json& args) {
    READ_ARG(mode, models::RoutingMode, "mode", "set_routing_mode");
    return result_answer(commands::set_routing_mode(ctx, *mode));
}
Answer run_clear_profile(CoreContext& ctx, const Json&) {
    return status_answer(clear_profile(ctx));
}
Answer run_stop_shield(CoreContext& ctx, const Json&) { return result_answer(stop_shield(ctx)); }
Answer run_emergency_restore_network(CoreContext& ctx, const Json&) {
    return result_answer(emergency_restore_network(ctx));
}
Answer run_restore_env_guard(CoreContext& ctx, const Json&) {
    return result_answer(commands::restore_env_guard(ctx));
}
Answer run_open_claude_ip_check_window(CoreContext& ctx, const Json&) {
    return status_answer(commands::open_claude_ip_check_window(ctx));
}
Answer run_reload_claude_ip_check_window(CoreContext& ctx, const Json&) {
    return status_answer(commands::reload_claude_ip_check_window(ctx));
}

// ---- Task bodies --------------------------------------------------------
// Arguments arrive by value: the task outlives the dispatcher call.

platform::Task<Answer> run_detect_local_vpn(CoreContext& ctx, Json, Arrival) {
    auto found = co_await commands::detect_local_vpn(ctx);
    co_return value_answer(found);
}
platform::Task<Answer> run_setup_local_vpn_isp(CoreContext& ctx, Json args, Arrival arrival) {
    auto input = read_arg<models::LocalVpnQuickSetupInput>(args, "input", "setup_local_vpn_isp");
    if (!input.ok()) co_return failure(input.error());
    auto r =
        co_await commands::setup_local_vpn_isp(ctx, std::move(input).value(), *arrival.profile);
    co_return result_answer(r);
}
platform::Task<Answer> run_save_profile(CoreContext& ctx, Json args, Arrival arrival) {
    auto profile = read_arg<models::ServerProfile>(args, "profile", "save_profile");
    if (!profile.ok()) co_return failure(profile.error());
    auto r = co_await commands::save_profile(ctx, std::move(profile).value(), *arrival.profile);
    co_return result_answer(r);
}
platform::Task<Answer> run_update_isp_landing(CoreContext& ctx, Json args, Arrival arrival) {
    auto landing = read_isp_landing(args, "update_isp_landing");
    if (!landing.ok()) co_return failure(landing.error());
    auto r =
        co_await commands::update_isp_landing(ctx, std::move(landing).value(), *arrival.profile);
    co_return result_answer(r);
}
platform::Task<Answer> run_start_shield(CoreContext& ctx, Json, Arrival arrival) {
    auto r = co_await start_shield(ctx, std::move(*arrival.start));
    co_return result_answer(r);
}
platform::Task<Answer> run_apply_env_guard_now(CoreContext& ctx, Json, Arrival arrival) {
    auto r = co_await commands::apply_env_guard_now(ctx, *arrival.guard);
    co_return result_answer(r);
}
platform::Task<Answer> run_run_health_check(CoreContext& ctx, Json, Arrival) {
    auto r = co_await commands::run_health_check(ctx);
    co_return result_answer(r);
}
platform::Task<Answer> run_probe_server_port(CoreContext& ctx, Json args, Arrival) {
    auto host = read_arg<std::string>(args, "host", "probe_server_port");
    if (!host.ok()) co_return failure(host.error());
    auto port = read_arg<uint16_t>(args, "port", "probe_server_port");
    if (!port.ok()) co_return failure(port.error());
    auto r = co_await commands::probe_server_port(ctx, std::move(host).value(), *port);
    co_return value_answer(r);
}

#undef READ_ARG

// Exactly one of sync and task is set per entry. dispatch_command checks sync first, and entries
// that name no Takes take Nothing.
struct Entry {
    CommandInfo info;
    SyncBody sync = nullptr;
    TaskBody task = nullptr;
    Takes takes = Takes::Nothing;
};

constexpr CommandKind SYNC = CommandKind::Synchronous;
constexpr CommandKind TASK = CommandKind::Task;

// The order here is the order command_table reports. The third field of each info is changes_host.
const std::array<Entry, 20> ENTRIES = {{
    {{"get_environment_safety", SYNC, false}, run_get_environment_safety},
    {{"load_profile", SYNC, false}, run_load_profile},
    {{"get_shield_status", SYNC, false}, run_get_shield_status},
    {{"get_env_guard_status", SYNC, false}, run_get_env_guard_status},
    {{"preview_dry_run_bundle", SYNC, false}, run_preview_dry_run_bundle},
    {{"detect_local_vpn", TASK, false}, nullptr, run_detect_local_vpn},
    {{"setup_local_vpn_isp", TASK, true}, nullptr, run_setup_local_vpn_isp, Takes::ProfileRequest},
    {{"save_profile", TASK, true}, nullptr, run_save_profile, Takes::ProfileRequest},
    {{"update_isp_landing", TASK, true}, nullptr, run_update_isp_landing, Takes::ProfileRequest},
    {{"set_routing_mode", SYNC, false}, run_set_routing_mode},
    {{"clear_profile", SYNC, true}, run_clear_profile},
    {{"start_shield", TASK, true}, nullptr, run_start_shield, Takes::StartTicket},
    {{"stop_shield", SYNC, true}, run_stop_shield},
    {{"emergency_restore_network", SYNC, true}, run_emergency_restore_network},
    {{"apply_env_guard_now", TASK, true}, nullptr, run_apply_env_guard_now, Takes::GuardApply},
    {{"restore_env_guard", SYNC, true}, run_restore_env_guard},
    {{"run_health_check", TASK, false}, nullptr, run_run_health_check},
    {{"probe_server_port", TASK, false}, nullptr, run_probe_server_port},
    {{"open_claude_ip_check_window", SYNC, false}, run_open_claude_ip_check_window},
    {{"reload_claude_ip_check_window", SYNC, false}, run_reload_claude_ip_check_window},
}};

// Built once during static initialisation by copying each entry's info. This lets command_table
// hand out a span of plain CommandInfo without the bodies.
const std::array<CommandInfo, 20> INFOS = [] {
    std::array<CommandInfo, 20> out{};
    for (size_t i = 0; i < ENTRIES.size(); ++i) out[i] = ENTRIES[i].info;
    return out;
}();

// A linear scan comparing the string_views byte for byte; unknown names give nullptr.
const Entry* find_entry(std::string_view name) {
    for (const auto& e : ENTRIES)
        if (e.info.name == name) return &e;
    return nullptr;
}

// Rethrows only to inspect the exception. A std::exception gives its what(), anything else keeps
// "unknown error", and the text is then put into the failure template with the command name.
std::string thrown_text(std::string_view command, std::exception_ptr e) {
    std::string what = "unknown error";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    return tovrin::fill("命令 {} 执行异常: {}", {command, what});
}

// Lets a task command answer once whatever path ends it.
class OnceReply {
  public:
    explicit OnceReply(Reply reply) : reply_(std::move(reply)) {}
    void send(Answer a) {
        // exchange makes the first send win atomically from any thread. A later send, such as the
        // spawn handler's after run_task has already answered, is dropped.
        if (sent_.exchange(true)) return;
        reply_(a.ok, std::move(a.payload));
    }

  private:
    Reply reply_;
    std::atomic<bool> sent_{false};
};

// Takes everything by value or pointer because the coroutine outlives the dispatch_command call;
// ctx must stay alive until the pools stop. Because the arguments are parsed inside the task,
// argument failures are also answered from the pool.
platform::Task<void> run_task(const Entry* entry, CoreContext* ctx, std::string args_json,
                              Arrival arrival, std::shared_ptr<OnceReply> reply) {
    Answer answer;
    try {
        auto body = entry->task(*ctx, parse_args(args_json), std::move(arrival));
        answer = co_await std::move(body);
    } catch (...) {
        answer = failure(thrown_text(entry->info.name, std::current_exception()));
    }
    // Sent after the try, so the answer is sent exactly once whether the body succeeded, failed or
    // threw.
    reply->send(std::move(answer));
}

}  // namespace

std::span<const CommandInfo> command_table() { return INFOS; }

bool dispatch_command(CoreContext& ctx, std::string name, std::string args_json, Reply reply) {
    const Entry* entry = find_entry(name);
    if (!entry) return false;
    if (entry->sync) {
        Answer answer;
        try {
            // Argument parsing sits inside the try as well, so a throw there is also reported as a
            // command failure.
            answer = entry->sync(ctx, parse_args(args_json));
        } catch (...) {
            answer = failure(thrown_text(entry->info.name, std::current_exception()));
        }
        reply(answer.ok, std::move(answer.payload));
        return true;
    }
    // Shared because both the task and its completion handler hold it; whichever reaches it first
    // answers.
    auto once = std::make_shared<OnceReply>(std::move(reply));
    Arrival arrival = arrive(ctx.state, entry->takes);
    platform::spawn(run_task(entry, &ctx, std::move(args_json), std::move(arrival), once),
                    [once, entry](std::exception_ptr e) {
                        // A null exception means run_task finished and has already answered. A
                        // non-null one becomes a failure only if nothing was sent yet.
                        if (e) once->send(failure(thrown_text(entry->info.name, e)));
                    });
    return true;
}

void handle_command(CoreContext& ctx, std::string name, std::string args_json, Reply reply) {
    // The name is kept for the refusal; dispatch_command takes its own copy.
    std::string kept = name;
    // The reply is moved into shared ownership so that copies of the wrapper can go to
    // dispatch_command while it stays callable here. On false, dispatch_command has not kept it,
    // so the refusal below is the only answer.
    auto shared = std::make_shared<Reply>(std::move(reply));
    if (!dispatch_command(
            ctx, std::move(name), std::move(args_json),
            [shared](bool ok, std::string payload) { (*shared)(ok, std::move(payload)); }))
        (*shared)(false, tovrin::fill("Command {} not found", {kept}));
}

}  // namespace core
