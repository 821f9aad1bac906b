// The environment guard's apply, restore and status, and its backup file.

#include "env_guard/env_guard.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

#include "json/json.h"
#include "platform/host.h"
#include "platform/process.h"
#include "safe_mode.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace env_guard {

json::Record json_record(json::tag<WebRtcEntryBackup>) {
    static constexpr json::Field fields[] = {
        json::field<&WebRtcEntryBackup::browser>("browser"),
        json::field<&WebRtcEntryBackup::target>("target"),
        json::field<&WebRtcEntryBackup::existed>("existed"),
        json::field<&WebRtcEntryBackup::previous_value>("previous_value"),
    };
    return {"WebRtcEntryBackup", fields};
}

json::Record json_record(json::tag<EnvGuardBackup>) {
    static constexpr json::Field fields[] = {
        json::field<&EnvGuardBackup::original_timezone>("original_timezone"),
        json::field<&EnvGuardBackup::applied_iana_timezone>("applied_iana_timezone"),
        json::field<&EnvGuardBackup::applied_windows_timezone>("applied_windows_timezone"),
        json::field<&EnvGuardBackup::timezone_applied>("timezone_applied"),
        json::field<&EnvGuardBackup::webrtc_entries>("webrtc_entries"),
        json::field<&EnvGuardBackup::applied_at>("applied_at"),
    };
    return {"EnvGuardBackup", fields};
}

namespace {

// Applies and restores, with the record they share, one at a time and in
// the order they asked: a restore waiting on the main thread waits only for
// the operations that came before it, never for one that came after.
class TurnLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> lk(mu_);
        const uint64_t mine = next_++;
        cv_.wait(lk, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++serving_;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};

TurnLock& guard_turns() {
    static TurnLock turns;
    return turns;
}

std::filesystem::path backup_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / std::string(BACKUP_FILE_NAME);
}

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// Replaced whole through a temporary file: a reader never sees half a backup.
tovrin::Status write_backup(const std::filesystem::path& runtime_dir, const EnvGuardBackup& b) {
    auto written = tovrin::write_file_atomic(backup_path(runtime_dir), json::to_pretty(b));
    if (!written) return tovrin::fail(tovrin::fill("保存环境加固备份失败: {}", {written.error()}));
    return {};
}

models::EnvGuardStatus status_of(const std::optional<EnvGuardBackup>& backup) {
    models::EnvGuardStatus s;
    s.current_timezone = read_current_system_timezone();
    s.webrtc_browsers = read_protected_browsers();
    s.webrtc_protected = !s.webrtc_browsers.empty();
    s.has_backup = backup.has_value();
    if (backup) {
        // An empty applied zone: the guard has no zone of its own set.
        if (!backup->applied_iana_timezone.empty()) {
            s.target_timezone = backup->applied_iana_timezone;
            s.timezone_synced =
                tovrin::iequals_ascii(s.current_timezone, backup->applied_iana_timezone);
        }
        s.original_timezone = backup->original_timezone;
    }
    std::string labels = tovrin::join(s.webrtc_browsers, " / ");
    if (!s.webrtc_protected) {
        s.detail = tovrin::fill("尚未应用环境加固（当前系统时区：{}）", {s.current_timezone});
    } else if (s.timezone_synced) {
        s.detail = tovrin::fill("已加固浏览器 WebRTC（{}）并同步系统时区为 {}",
                                {labels, backup->applied_iana_timezone});
    } else {
        s.detail = tovrin::fill("已加固浏览器 WebRTC（{}）；当前系统时区为 {}",
                                {labels, s.current_timezone});
    }
    return s;
}

// Puts the original zone back. The text says what happened; `done` is false
// only when a restore was due and did not succeed; `back` is true when the
// original zone is set now.
std::string restore_timezone(const std::optional<std::string>& original, bool& done, bool& back) {
    done = true;
    back = false;
    if (!original) return "未记录原时区，跳过时区还原";
    std::string zone = tovrin::trim(*original);
    if (!is_valid_iana_tz(zone)) return "无需还原系统时区";
    if (read_current_system_timezone() == zone) {
        back = true;
        return tovrin::fill("系统时区已是原时区 ({})", {zone});
    }
    auto args = admin_timezone_command(zone, TimezonePrompt::Restore);
    if (!args) return "无需还原系统时区";  // not reached: the trimmed zone passed the check
    done = false;
    auto run = platform::run_tool(platform::tools::OSASCRIPT, *args);
    if (!run.ok()) return tovrin::fill("调用 macOS 授权窗口失败: {}", {run.error()});
    if (!run->success())
        return tovrin::fill("还原 macOS 时区失败: {}", {tovrin::trim(run->stderr_text)});
    done = true;
    back = true;
    return tovrin::fill("已还原原有系统时区 ({})", {zone});
}

}  // namespace

std::optional<EnvGuardBackup> load_backup(const std::filesystem::path& runtime_dir) {
    std::optional<std::string> whole = read_whole(backup_path(runtime_dir));
    if (!whole) return std::nullopt;
    const std::string& text = *whole;
    if (!tovrin::is_valid_utf8(text)) return std::nullopt;
    auto backup = json::from_text<EnvGuardBackup>(text);
    if (!backup.ok()) return std::nullopt;
    return std::move(backup).value();
}

models::EnvGuardStatus get_env_guard_status(const std::filesystem::path& runtime_dir) {
    return status_of(load_backup(runtime_dir));
}

tovrin::Result<models::EnvGuardStatus> apply_for_isp(
    const std::filesystem::path& runtime_dir, std::string_view isp_address,
    const std::optional<models::LocalVpnConfig>& first_hop, const CallOff& called_off,
    const CurrentTarget& current_target) {
    if (auto gate = safe_mode::assert_mutations_allowed(); !gate) return gate.message();

    std::error_code ec;
    std::filesystem::create_directories(runtime_dir, ec);
    if (ec)
        return tovrin::fail(
            tovrin::fill("创建运行时目录失败: {}", {tovrin::os_error_text(ec.value())}));

    // From reading the record to writing it back, no other apply or restore
    // runs: otherwise one reads as an original what the other just set, or
    // removes a record whose changes it never undid.
    std::unique_lock<TurnLock> turn(guard_turns(), std::defer_lock);
    const auto stop_here = [&] { return called_off && called_off(); };
    GuardTarget target{std::string(isp_address), first_hop};
    std::string zone;
    for (;;) {
        // The lookups take seconds and touch nothing of ours: done before the turn.
        zone = resolve_isp_iana_timezone(target.isp_address, target.first_hop);
        turn.lock();
        if (stop_here()) return tovrin::fail(std::string(APPLY_CALLED_OFF));
        // Saved meanwhile: that is what the user wants aligned to now.
        std::optional<GuardTarget> now = current_target ? current_target() : std::nullopt;
        if (!now || *now == target) break;
        turn.unlock();
        target = std::move(*now);
    }
    const std::string windows(iana_to_windows_tz(zone));
    const std::optional<EnvGuardBackup> earlier = load_backup(runtime_dir);

    // Once a backup exists its original zone stands, even when none was
    // recorded: the zone now set may be the guard's own. Unless the backup
    // names no zone at all: a restore put the zone back and kept the record
    // for a browser, so the zone now set is the user's.
    std::optional<std::string> original;
    if (earlier && (earlier->original_timezone || !earlier->applied_iana_timezone.empty())) {
        original = earlier->original_timezone;
    } else {
        std::string current = read_current_system_timezone();
        if (current != UNKNOWN_TIMEZONE && !current.empty()) original = std::move(current);
    }

    // A browser whose value is not known stops the apply here, before any
    // change: a rollback or restore would otherwise delete the user's value.
    auto planned =
        plan_webrtc_policies(earlier ? std::optional(earlier->webrtc_entries) : std::nullopt);
    if (!planned.ok()) return planned.message();
    const std::vector<PlannedWebRtcWrite> plan = std::move(planned).value();
    // Until the zone is set, the record names the zone an earlier apply set
    // (if any), never this one's: an apply stopped before the zone must not
    // claim it. An empty zone names none.
    EnvGuardBackup record{
        .original_timezone = original,
        .applied_iana_timezone = earlier ? earlier->applied_iana_timezone : std::string(),
        .applied_windows_timezone = earlier ? earlier->applied_windows_timezone : std::string(),
        .timezone_applied = earlier && earlier->timezone_applied,
        .webrtc_entries = {},
        .applied_at = tovrin::rfc3339_utc_now(),
    };
    for (const auto& p : plan) record.webrtc_entries.push_back(p.entry);

    // The originals go to disk before the first change: a crash after it
    // leaves them to the next restore, and the next apply keeps them.
    const std::optional<std::string> earlier_text = read_whole(backup_path(runtime_dir));
    if (auto written = write_backup(runtime_dir, record); !written) return written.message();

    if (auto browsers = write_webrtc_policies(plan, called_off); !browsers.status) {
        // Called off, or a browser not put back (the exit refusing tools, a
        // failing tool): what is still changed is in the record, which
        // stays for the next restore.
        if (browsers.called_off || !browsers.put_back) return browsers.status.message();
        // Nothing changed after all: the record is what it was before.
        if (earlier_text) {
            (void)tovrin::write_file_atomic(backup_path(runtime_dir), *earlier_text);
        } else {
            std::error_code ec;
            std::filesystem::remove(backup_path(runtime_dir), ec);
        }
        return browsers.status.message();
    }

    if (stop_here()) return tovrin::fail(std::string(APPLY_CALLED_OFF));
    auto tz = set_system_timezone(zone);

    record.applied_iana_timezone = zone;
    record.applied_windows_timezone = windows;
    record.timezone_applied = tz.ok();
    record.applied_at = tovrin::rfc3339_utc_now();
    if (auto written = write_backup(runtime_dir, record); !written) return written.message();
    turn.unlock();

    models::EnvGuardStatus status = status_of(record);
    std::string browsers = status.webrtc_browsers.empty()
                               ? "Chrome / Edge"
                               : tovrin::join(status.webrtc_browsers, " / ");
    if (tz.ok()) {
        status.detail = tovrin::fill("已自动加固 WebRTC（{}）且{}（已打开的浏览器重启一次即生效）",
                                     {browsers, tz.value()});
    } else {
        status.detail = tovrin::fill(
            "已自动加固 WebRTC（{}）；时区未变更（{}，可稍后在护盾页点击「同步时区与 "
            "WebRTC」重试）",
            {browsers, tz.error()});
    }
    return status;
}

tovrin::Result<models::EnvGuardStatus> restore_env_guard(const std::filesystem::path& runtime_dir) {
    if (auto gate = safe_mode::assert_mutations_allowed(); !gate) return gate.message();

    // The record is undone and removed by one restore, with no apply between.
    std::unique_lock<TurnLock> turn(guard_turns());
    std::optional<EnvGuardBackup> backup = load_backup(runtime_dir);
    if (!backup) {
        turn.unlock();
        models::EnvGuardStatus status = status_of(std::nullopt);
        status.detail = "未检测到环境修改记录，当前无需还原。";
        return status;
    }

    std::vector<WebRtcEntryBackup> owed;
    for (const auto& entry : backup->webrtc_entries)
        if (!undo_webrtc_entry(entry)) owed.push_back(entry);

    bool zone_done = false;
    bool zone_back = false;
    std::string zone_text = restore_timezone(backup->original_timezone, zone_done, zone_back);

    std::optional<EnvGuardBackup> left;
    if (zone_done && owed.empty()) {
        std::error_code ec;
        std::filesystem::remove(backup_path(runtime_dir), ec);
    } else {
        // What could not be put back is still owed. Keep it for the next
        // restore (or the next apply) instead of losing it.
        backup->webrtc_entries = std::move(owed);
        if (zone_back) {
            // The zone is the user's again: the next apply must read the
            // zone set then, not trust an original the user may have left.
            backup->original_timezone.reset();
            backup->applied_iana_timezone.clear();
            backup->applied_windows_timezone.clear();
            backup->timezone_applied = false;
        }
        if (write_backup(runtime_dir, *backup))
            left = backup;
        else
            left = load_backup(runtime_dir);
    }
    turn.unlock();

    models::EnvGuardStatus status = status_of(left);
    status.detail = tovrin::fill("已还原浏览器 WebRTC 策略 · {}", {zone_text});
    return status;
}

}  // namespace env_guard
