// The engine an earlier run of ours left behind (the app was killed, and the
// platform did not take the engine with it): recorded at every start, ended
// at the next, and never confused with another program's process.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "platform/process_identity.h"
#include "util/atomic_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace mihomo_manager::detail {

namespace {

struct EngineRecord {
    uint32_t pid = 0;
    uint64_t start_time = 0;
    std::string executable;
    uint32_t owner = 0;  // the app process that started it
};

json::Record json_record(json::tag<EngineRecord>) {
    static constexpr json::Field fields[] = {
        json::field<&EngineRecord::pid>("pid"),
        json::field<&EngineRecord::start_time>("start_time"),
        json::field<&EngineRecord::executable>("executable"),
        json::field<&EngineRecord::owner>("owner"),
    };
    return {"EngineRecord", fields};
}

std::optional<EngineRecord> load_record(const fs::path& runtime_dir) {
    std::ifstream in(runtime_dir / ENGINE_RECORD_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto record = json::from_text<EngineRecord>(ss.str());
    if (!record) return std::nullopt;
    return std::move(record).value();
}

void remove_record(const fs::path& runtime_dir) {
    std::error_code ec;
    fs::remove(runtime_dir / ENGINE_RECORD_FILE, ec);
}

}  // namespace

void record_engine(const fs::path& runtime_dir, pid_t pid) {
    auto id = platform::identify_process(pid);
    if (!id) return;  // already gone: nothing to end later
    EngineRecord r{static_cast<uint32_t>(pid), id->start_time, id->executable,
                   static_cast<uint32_t>(::getpid())};
    (void)tovrin::write_file_atomic(runtime_dir / ENGINE_RECORD_FILE, json::to_pretty(r));
}

void forget_engine(const fs::path& runtime_dir, pid_t pid) {
    auto r = load_record(runtime_dir);
    if (r && r->pid == static_cast<uint32_t>(pid)) remove_record(runtime_dir);
}

bool end_leftover_engine(const fs::path& runtime_dir) {
    auto r = load_record(runtime_dir);
    if (!r) return false;
    // An engine of this very process is its owner's to stop.
    if (r->owner == static_cast<uint32_t>(::getpid())) return false;
    const pid_t pid = static_cast<pid_t>(r->pid);
    const auto now = platform::identify_process(pid);
    const bool ours = now && now->start_time == r->start_time && now->executable == r->executable;
    if (ours) ::kill(pid, SIGKILL);
    // Not our child: wait until it has gone, also when it was dying already
    // (it can no longer be inspected, yet may still hold the port). Only a
    // zombie or an absent process holds no port.
    if (ours || !now) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!platform::process_has_ended(pid, r->start_time) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    const bool ended = ours;
    remove_record(runtime_dir);
    return ended;
}

}  // namespace mihomo_manager::detail

namespace mihomo_manager {

bool end_leftover_engine() { return detail::end_leftover_engine(get_runtime_dir()); }

}  // namespace mihomo_manager
