// Dry-run bundle: the local-mode notices, the two firewall scripts (golden
// files; only address literals reach them) and the server install script,
// whose helpers run here under bash without touching the machine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "models.h"
#include "platform/process.h"
#include "support/golden.h"
#include "support/sandbox.h"
#include "templates/templates.h"

namespace {

using models::RelayMode;
using models::RoutingMode;
using models::ServerProfile;
using testsupport::TempDir;
using namespace std::string_view_literals;

// A dedicated-VPS profile in which only the server address varies. Its REALITY port 8443 and
// Hysteria2 port 51820 are the numbers the script checks look for.
ServerProfile dedicated(std::string server_ip) {
    ServerProfile p;
    p.relay_mode = RelayMode::DedicatedVps;
    p.label = "VPS";
    p.server_ip = std::move(server_ip);
    p.provisioned_at = "2024-05-01T08:00:00Z";
    p.reality = {8443,
                 "0b6e5a3c-9a57-4c8e-9d7e-3f0f5a2b1c4d",
                 "pubkey",
                 "a1b2c3d4e5f60718",
                 "www.microsoft.com",
                 "xtls-rprx-vision"};
    p.hysteria2 = {51820, "hy2pass", "www.microsoft.com", "00ff"};
    return p;
}

// Starts from the dedicated profile, so the relay-server fields are filled in even though local
// mode ignores them.
ServerProfile local_vpn() {
    ServerProfile p = dedicated("127.0.0.1:7890");
    p.relay_mode = RelayMode::LocalVpn;
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "198.51.100.9";
    isp.port = 1080;
    p.isp_landing = isp;
    return p;
}

// A bash that cannot be launched is reported as a test failure. The empty ToolOutput it returns
// then fails the caller's checks instead of crashing them.
platform::ToolOutput run_bash(const std::vector<std::string>& args) {
    auto out = platform::run_program("/bin/bash", args);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : platform::ToolOutput{};
}

TEST(DryRunBundle, LocalModeGivesTheNoticesAndAPreviewSecret) {
    const ServerProfile p = local_vpn();
    const auto bundle = templates::render_dry_run_bundle(p, RoutingMode::Global);
    // The dry-run config is the ordinary render, using the fixed preview controller secret. The
    // routing mode passed in shows up as its mode line.
    EXPECT_EQ(bundle.mihomo_config,
              templates::render_mihomo_config(p, RoutingMode::Global, "DEMO_ONLY_CONTROLLER_KEY"));
    EXPECT_NE(bundle.mihomo_config.find("\nsecret: \"DEMO_ONLY_CONTROLLER_KEY\"\n"),
              std::string::npos);
    EXPECT_NE(bundle.mihomo_config.find("\nmode: global\n"), std::string::npos);
    // In local-VPN mode, all three scripts are replaced by fixed notices and contain nothing from
    // the profile.
    EXPECT_EQ(bundle.windows_firewall_script,
              "# 本机 VPN + 静态 ISP（免服务器）模式下无需修改 Windows 底层防火墙，避免阻断原有 "
              "VPN 的传输通道。\n"
              "# 开启护盾时 tovrin 会通过本机 mihomo (127.0.0.1:17890) 接管系统代理并将 Claude "
              "流量严格锁死到静态 ISP，\n"
              "# 关闭护盾或退出程序时自动还原原有系统代理设置。\n");
    EXPECT_EQ(bundle.macos_pf_anchor,
              "# 本机 VPN + 静态 ISP（免服务器）模式下不改动系统 pf 防火墙。\n");
    EXPECT_EQ(
        bundle.server_install_script,
        "# 当前处于「本机 VPN + 静态 ISP（免服务器）」模式，无需在任何远程服务器上安装脚本。\n");

    // Whatever the relay-server fields hold.
    ServerProfile odd = p;
    // An address that is not an address, and a changed REALITY port, leave all three notices
    // exactly as they were.
    odd.server_ip = "not an address\n";
    odd.reality.port = 1;
    const auto again = templates::render_dry_run_bundle(odd, RoutingMode::Global);
    EXPECT_EQ(again.windows_firewall_script, bundle.windows_firewall_script);
    EXPECT_EQ(again.macos_pf_anchor, bundle.macos_pf_anchor);
    EXPECT_EQ(again.server_install_script, bundle.server_install_script);
}

// name picks the golden files and labels the trace. valid says whether server_ip is an IP address
// literal.
struct ScriptCase {
    std::string_view name;
    std::string_view server_ip;
    bool valid;
};

// An IPv4 literal and an IPv6 literal are accepted. A host name counts as invalid.
constexpr std::array SCRIPT_CASES = {
    ScriptCase{"dedicated_ipv4", "203.0.113.7", true},
    ScriptCase{"dedicated_ipv6", "2001:db8::7", true},
    ScriptCase{"dedicated_host_name", "vps.example.com", false},
};

TEST(DryRunBundle, DedicatedScriptsMatchGoldenFiles) {
    for (const auto& c : SCRIPT_CASES) {
        SCOPED_TRACE(c.name);
        const ServerProfile p = dedicated(std::string(c.server_ip));
        const auto bundle = templates::render_dry_run_bundle(p, RoutingMode::Rule);
        // The golden files are looked up as templates/<name>.killswitch.ps1 and
        // templates/<name>.pf.
        testsupport::expect_golden(bundle.windows_firewall_script,
                                   "templates/" + std::string(c.name) + ".killswitch.ps1");
        testsupport::expect_golden(bundle.macos_pf_anchor,
                                   "templates/" + std::string(c.name) + ".pf");
        // Rendering the same profile twice gives an equal bundle, so the output depends only on
        // its inputs.
        EXPECT_EQ(bundle, templates::render_dry_run_bundle(p, RoutingMode::Rule));
        EXPECT_EQ(bundle.mihomo_config, templates::render_mihomo_config(
                                            p, RoutingMode::Rule, "DEMO_ONLY_CONTROLLER_KEY"));

        const auto& ps = bundle.windows_firewall_script;
        const auto& pf = bundle.macos_pf_anchor;
        // The header comment lines and the pf port macros carry the two ports whether or not the
        // address is valid.
        EXPECT_NE(ps.find("#   REALITY port (TCP):   8443\n"), std::string::npos);
        EXPECT_NE(ps.find("#   Hysteria2 port (UDP): 51820\n"), std::string::npos);
        EXPECT_NE(ps.find("#   Engine executable:    mihomo.exe\n"), std::string::npos);
        EXPECT_NE(pf.find("reality_port = \"8443\"\n"), std::string::npos);
        EXPECT_NE(pf.find("hy2_port = \"51820\"\n"), std::string::npos);
        const std::string ip(c.server_ip);
        // A valid address appears in the header, in both outbound allow rules (TCP to 8443, UDP to
        // 51820) and in the pf server_ip macro. The pf pass rules are followed directly by the
        // IPv6 block.
        if (c.valid) {
            EXPECT_NE(ps.find("#   Relay VPS address:    " + ip + "\n"), std::string::npos);
            EXPECT_NE(
                ps.find(
                    "\"Tovrin Allow Dedicated VPS REALITY\" -Group $GroupName -Direction Outbound "
                    "-Action Allow -RemoteAddress \"" +
                    ip + "\" -Protocol TCP -RemotePort 8443 "),
                std::string::npos);
            EXPECT_NE(ps.find("\"Tovrin Allow Dedicated VPS Hysteria2\" -Group $GroupName "
                              "-Direction Outbound "
                              "-Action Allow -RemoteAddress \"" +
                              ip + "\" -Protocol UDP -RemotePort 51820 "),
                      std::string::npos);
            EXPECT_NE(pf.find("\nserver_ip = \"" + ip + "\"\n"), std::string::npos);
            EXPECT_NE(pf.find("\npass out quick proto tcp to $server_ip port $reality_port\n"
                              "pass out quick proto udp to $server_ip port $hy2_port\n"
                              "block out quick inet6 all\n"),
                      std::string::npos);
        } else {
            // An invalid address never appears in either script, and each script marks it invalid.
            EXPECT_EQ(ps.find(ip), std::string::npos);
            EXPECT_EQ(pf.find(ip), std::string::npos);
            EXPECT_NE(ps.find("invalid"), std::string::npos);
            EXPECT_NE(pf.find("invalid"), std::string::npos);
        }
    }
}

TEST(DryRunBundle, ScriptsTakeOnlyAnAddressLiteral) {
    struct Case {
        std::string_view server_ip;
        bool valid;
    };
    constexpr std::array cases = {
        Case{"203.0.113.7", true},
        Case{"::ffff:203.0.113.7", true},
        Case{"2001:db8::7", true},
        Case{"", false},
        Case{" 203.0.113.7", false},
        Case{"203.0.113.7\n", false},
        Case{"203.0.113", false},
        Case{"256.0.0.1", false},
        Case{"[2001:db8::7]", false},
        Case{"fe80::1%en0", false},
        Case{"1.2.3.4\" -Action Allow -RemoteAddress Any #", false},
        Case{"1.2.3.4\"\npass out quick all\n", false},
        Case{"$(Remove-Item C:\\ -Recurse)", false},
        // A C-string check would stop at the NUL and pass what follows.
        Case{"203.0.113.7\0\"\nNew-NetFirewallRule -Action Allow #"sv, false},
        Case{"::1\0"sv, false},
    };
    // The "sv" literals keep their embedded NUL, and std::string(c.server_ip) copies every byte,
    // so the renderer sees the whole input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_ip);
        const auto bundle = templates::render_dry_run_bundle(dedicated(std::string(c.server_ip)),
                                                             RoutingMode::Rule);
        const auto& ps = bundle.windows_firewall_script;
        const auto& pf = bundle.macos_pf_anchor;
        // Allow rules and pass rules appear only for a valid address.
        const bool has_allow = ps.find("-Action Allow") != std::string::npos;
        const bool has_pass = pf.find("to $server_ip") != std::string::npos;
        EXPECT_EQ(has_allow, c.valid);
        EXPECT_EQ(has_pass, c.valid);
        // The pf server_ip macro line is written only for a valid address.
        EXPECT_EQ(pf.find("\nserver_ip = ") != std::string::npos, c.valid);
        if (!c.valid) {
            EXPECT_NE(
                ps.find(
                    "#   Relay VPS address:    invalid (not an IPv4 or IPv6 address literal)\n"),
                std::string::npos);
            EXPECT_NE(ps.find("\n# The relay VPS address is invalid"), std::string::npos);
            EXPECT_NE(pf.find("\n# server_ip: the relay VPS address is invalid"),
                      std::string::npos);
            // The empty address is skipped, because find("") always matches at position 0.
            if (!c.server_ip.empty()) {
                EXPECT_EQ(ps.find(c.server_ip), std::string::npos);
                EXPECT_EQ(pf.find(c.server_ip), std::string::npos);
            }
        }
        // The rest of each script is the same either way.
        EXPECT_EQ(std::count(ps.begin(), ps.end(), '\n'), c.valid ? 40 : 39);
        EXPECT_NE(ps.find("Tovrin Block Outbound IPv6"), std::string::npos);
        EXPECT_NE(ps.find("Tovrin Block Direct QUIC Leak"), std::string::npos);
        EXPECT_NE(pf.find("\nblock out quick proto udp to any port 443\n"), std::string::npos);
    }
}

// These two marker lines bracket the manifest JSON in the script's standard output.
constexpr std::string_view MANIFEST_BEGIN = "TOVRIN_MANIFEST_BEGIN\n";
constexpr std::string_view MANIFEST_END = "TOVRIN_MANIFEST_END\n";

// Each listed tool is shadowed by a shell function, which bash finds before any program on PATH.
// The function names the tool on stderr and exits the shell with 97. Any provisioning step reached
// by mistake therefore ends the run before it touches this machine.
constexpr std::string_view HOST_TOOL_STUBS =
    "for tool in sudo apt-get curl ss sysctl systemctl ufw; do\n"
    "  eval \"$tool() { echo \\\"provisioning ran: $tool\\\" >&2; exit 97; }\"\n"
    "done\n";

class InstallScript : public ::testing::Test {
  protected:
    void SetUp() override {
        // The install script is the same fixed text for every profile (checked at 715), so one
        // address is enough to write it once per test.
        script_ = dir_ / "install.sh";
        testsupport::write_file(
            script_, templates::render_dry_run_bundle(dedicated("203.0.113.7"), RoutingMode::Rule)
                         .server_install_script);
    }
    // Sources the script (which defines its helpers and provisions nothing)
    // and runs `body` with the given positional arguments. $0 is the script
    // itself, the case most likely to fool a sourcing guard; the tools that
    // change a host are stubbed first so that a provisioning run that should
    // not happen stops before it touches this machine.
    platform::ToolOutput source_and_run(const std::string& body,
                                        std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {
            "-c", std::string(HOST_TOOL_STUBS) + "source \"$0\"\n" + body, script_.string()};
        // Arguments after the script path become $1, $2 and so on inside the body.
        argv.insert(argv.end(), args.begin(), args.end());
        return run_bash(argv);
    }
    TempDir dir_;
    std::filesystem::path script_;
};

TEST_F(InstallScript, IsOneFixedTextThatBashAccepts) {
    const std::string text = testsupport::read_file(script_);
    // An IPv6 address, an invalid name and a different routing mode all give the same script text.
    for (const auto& p : {dedicated("2001:db8::7"), dedicated("bad name")}) {
        EXPECT_EQ(templates::render_dry_run_bundle(p, RoutingMode::Global).server_install_script,
                  text);
    }
    EXPECT_TRUE(text.starts_with("#!/usr/bin/env bash\n"));
    EXPECT_NE(text.find("\nset -euo pipefail\n"), std::string::npos);
    EXPECT_NE(text.find("echo \"TOVRIN_MANIFEST_BEGIN\""), std::string::npos);
    EXPECT_NE(text.find("echo \"TOVRIN_MANIFEST_END\""), std::string::npos);
    EXPECT_NE(text.find("\"Root or passwordless sudo is required to provision this server.\""),
              std::string::npos);
    // No {{ placeholders are left, and sudo is never told to keep the caller's environment.
    EXPECT_EQ(text.find("{{"), std::string::npos);
    EXPECT_EQ(text.find("sudo -E"), std::string::npos);
    EXPECT_EQ(text.find("preserve-env"), std::string::npos);
    // bash -n only parses the file, so a syntax error fails here without running anything.
    const auto syntax = run_bash({"-n", script_.string()});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.stderr_text;
}

TEST_F(InstallScript, SourcingProvisionsNothing) {
    // Exit 0, only the body's own echo on stdout, and an empty stderr together show that sourcing
    // ran no stubbed tool.
    const auto out = source_and_run("echo sourced");
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "sourced\n");
    EXPECT_EQ(out.stderr_text, "");
}

TEST_F(InstallScript, RefusesDownloadsThatDoNotMatchThePublishedChecksum) {
    const auto payload = dir_ / "hysteria-linux-amd64";
    testsupport::write_file(payload, "release binary\n");
    // The first 64 characters of sha256sum's output are the hex digest of the payload.
    auto sum = platform::run_program("/usr/bin/sha256sum", {payload.string()});
    ASSERT_TRUE(sum.ok());
    const std::string good = sum->stdout_text.substr(0, 64);
    const std::string bad(64, 'a');
    // An upper-case copy of the good sum checks that the digest comparison ignores case.
    std::string upper = good;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        const char* name;
        std::string published;  // digest file or checksum list
        bool list;              // sha256sum-style list rather than a digest file
        const char* outcome;    // expected log or error text
    };
    // Digest files are read from a "SHA2-256= " or "SHA256= " line. List entries match a name
    // after a directory prefix or a binary-mode asterisk. A longer file name, or a sum one
    // character short, counts as no checksum at all.
    const std::vector<Case> cases = {
        {"digest, OpenSSL 3", "MD5= 00\nSHA1= 00\nSHA2-256= " + good + "\nSHA2-512= 00\n", false,
         "[tovrin] Checksum verified: hysteria-linux-amd64"},
        {"digest, OpenSSL 1.1, upper case", "SHA256= " + upper + "\n", false,
         "[tovrin] Checksum verified"},
        {"digest, wrong sum", "SHA2-256= " + bad + "\n", false,
         "[tovrin][ERROR] Checksum mismatch"},
        {"digest without SHA-256", "MD5= 00\nSHA1= 00\n", false,
         "[tovrin][ERROR] No published SHA-256 checksum"},
        {"empty digest", "", false, "[tovrin][ERROR] No published SHA-256 checksum"},
        {"list with build path",
         bad + "  build/hysteria-linux-arm64\n" + good + "  build/hysteria-linux-amd64\n", true,
         "[tovrin] Checksum verified"},
        {"list, binary mark", good + " *hysteria-linux-amd64\n", true,
         "[tovrin] Checksum verified"},
        {"list, wrong sum", bad + "  hysteria-linux-amd64\n", true,
         "[tovrin][ERROR] Checksum mismatch"},
        {"list, only a longer name", good + "  hysteria-linux-amd64-avx\n", true,
         "[tovrin][ERROR] No published SHA-256 checksum"},
        {"list, truncated sum", good.substr(0, 63) + "  hysteria-linux-amd64\n", true,
         "[tovrin][ERROR] No published SHA-256 checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto published = dir_ / "published";
        testsupport::write_file(published, c.published);
        // $1 is the payload, $2 the published file and $3 the expected file name. The helper's
        // output is substituted in as the digest that verify_sha256 checks against.
        const auto out =
            source_and_run(c.list ? "verify_sha256 \"$1\" \"$(sha256_from_list \"$2\" \"$3\")\""
                                  : "verify_sha256 \"$1\" \"$(sha256_from_dgst \"$2\")\"",
                           {payload.string(), published.string(), "hysteria-linux-amd64"});
        // Successful outcomes are the ones logged without ERROR. They exit 0 and write to stdout,
        // while failures exit 1 and write to stderr.
        const bool ok = std::string_view(c.outcome).starts_with("[tovrin] ");
        EXPECT_EQ(out.exit_code, ok ? 0 : 1);
        EXPECT_NE((ok ? out.stdout_text : out.stderr_text).find(c.outcome), std::string::npos)
            << out.stdout_text << out.stderr_text;
    }
}

TEST_F(InstallScript, RerunsThroughSudoWithOnlyItsOwnSettings) {
    // A sudo stand-in that prints the environment the rerun would get.
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    const auto fake_sudo = bin / "sudo";
    // The fake sudo requires -n. It answers the probe "sudo -n true" with SUDO_ANSWER, defaulting
    // to 0. For the rerun, it runs everything before /bin/bash in front of /usr/bin/env, which
    // prints the environment the rerun would get, then prints the last two arguments.
    testsupport::write_file(
        fake_sudo,
        "#!/bin/bash\n"
        "[[ \"$1\" == -n ]] || exit 2\n"
        "shift\n"
        "[[ \"$1\" == true ]] && exit \"${SUDO_ANSWER:-0}\"\n"
        "cmd=()\n"
        "for a in \"$@\"; do [[ \"$a\" == /bin/bash ]] && break; cmd+=(\"$a\"); done\n"
        "\"${cmd[@]}\" /usr/bin/env\n"
        "echo \"RERUN=${*: -2}\"\n");
    ::chmod(fake_sudo.c_str(), 0755);

    // unset -f removes the sudo stub, so the fake on $1 is found. id always answers 1000, so the
    // script sees a non-root user. Caller-set variables are exported to check that they are
    // dropped.
    const std::string body =
        "unset -f sudo\n"
        "id() { echo 1000; }\n"
        "PATH=\"$1:$PATH\"\n"
        "export CALLER_SECRET=leak BASH_ENV=/tmp/evil LD_PRELOAD=/tmp/evil.so\n"
        "REALITY_PORT=8443 SNI=www.example.com\n"
        "ensure_root --flag\n";
    const auto out = source_and_run(body, {bin.string()});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    const std::string& env = out.stdout_text;
    // The settings reach the rerun only as TOVRIN_ variables, with the Hysteria2 port defaulted to
    // 51820 and FORCE to 0. HOME and PATH are fixed values.
    for (std::string_view want :
         {"TOVRIN_REALITY_PORT=8443\n", "TOVRIN_HY2_PORT=51820\n", "TOVRIN_SNI=www.example.com\n",
          "TOVRIN_FORCE=0\n", "HOME=/root\n",
          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"})
        EXPECT_NE(env.find(want), std::string::npos) << want;
    // Exported caller variables, and even PWD, are absent from the rerun's environment.
    for (std::string_view gone : {"CALLER_SECRET", "BASH_ENV", "LD_PRELOAD", "PWD="})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    // The rerun calls the script by its canonical path and passes on the original arguments.
    EXPECT_NE(env.find("RERUN=" + std::filesystem::canonical(script_).string() + " --flag\n"),
              std::string::npos)
        << env;

    // Without password-less sudo it stops with the error line.
    const auto refused = source_and_run("export SUDO_ANSWER=1\n" + body, {bin.string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stderr_text,
              "[tovrin][ERROR] Root or passwordless sudo is required to provision this server.\n");
}

TEST_F(InstallScript, RejectsSettingsThatAreNotPortsOrHostNames) {
    struct Case {
        const char* assignment;
        bool ok;
    };
    // The empty assignment checks the defaults. The other cases cover a port of 0, a port above
    // 65535, shell metacharacters, and a name with a leading hyphen.
    constexpr std::array cases = {
        Case{"", true},
        Case{"TOVRIN_REALITY_PORT=8443 TOVRIN_HY2_PORT=65535 TOVRIN_SNI=www.apple.com", true},
        Case{"TOVRIN_REALITY_PORT=0", false},
        Case{"TOVRIN_HY2_PORT=65536", false},
        Case{"TOVRIN_REALITY_PORT='443; reboot'", false},
        Case{"TOVRIN_SNI='a.com\"; evil'", false},
        Case{"TOVRIN_SNI=-bad.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        // The settings are read when the script is sourced, so they come first.
        const std::string body = std::string(c.assignment) + "\n" + std::string(HOST_TOOL_STUBS) +
                                 "source \"$0\"\ncheck_settings\n";
        // bash is called directly, not through source_and_run, because the assignments have to
        // come before the stubs and the source.
        const auto out = run_bash({"-c", body, script_.string()});
        EXPECT_EQ(out.exit_code, c.ok ? 0 : 1) << out.stderr_text;
        if (!c.ok) {
            // Every rejection names the bad setting after "Invalid ".
            EXPECT_TRUE(out.stderr_text.starts_with("[tovrin][ERROR] Invalid ")) << out.stderr_text;
        }
    }
}

TEST_F(InstallScript, PrintsAManifestThatReadsAsTheProfileRecords) {
    const auto manifest_dir = dir_ / "etc-tovrin";
    // The manifest paths point into the temp dir and the public address lookup is stubbed, so
    // writing the manifest touches only the sandbox.
    const std::string body =
        "MANIFEST_DIR=\"$1\"; MANIFEST_FILE=\"$1/manifest.json\"\n"
        "public_ipv4() { echo 203.0.113.7; }\n"
        "REALITY_PORT=8443 UUID=0b6e5a3c-9a57-4c8e-9d7e-3f0f5a2b1c4d PUBLIC_KEY=pub "
        "SHORT_ID=a1b2c3d4e5f60718\n"
        "SNI=www.microsoft.com HY2_PORT=51820 HY2_PASSWORD=pw SHA256_PIN=00ff\n"
        "XRAY_TAG=v1.8.24 HY_TAG=app/v2.5.2\n"
        "write_manifest\n"
        "print_manifest\n";
    const auto out = source_and_run(body, {manifest_dir.string()});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    const std::string& text = out.stdout_text;
    ASSERT_TRUE(text.starts_with(MANIFEST_BEGIN)) << text;
    ASSERT_TRUE(text.ends_with(MANIFEST_END)) << text;

    // The manifest file is written with mode 0600.
    struct stat st {};
    ASSERT_EQ(::stat((manifest_dir / "manifest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // ordered_json keeps the keys in file order. The text between the two markers is parsed as the
    // JSON.
    const auto json = nlohmann::ordered_json::parse(text.substr(
        MANIFEST_BEGIN.size(), text.size() - MANIFEST_BEGIN.size() - MANIFEST_END.size()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"managed_by", "version", "provisioned_at",
                                              "server_ip", "reality", "hysteria2", "xray_version",
                                              "hysteria_version"}));
    EXPECT_EQ(json["managed_by"], "tovrin");
    EXPECT_EQ(json["version"], "0.1.0");
    const std::string at = json["provisioned_at"];
    // A 20-character UTC stamp ending in Z, the length of a seconds-precision ISO form such as
    // YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(at.size(), 20u);
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(json["server_ip"], "203.0.113.7");
    // dump() also fixes the key order inside reality, and shows the port as a number rather than a
    // string.
    EXPECT_EQ(
        json["reality"].dump(),
        R"({"port":8443,"uuid":"0b6e5a3c-9a57-4c8e-9d7e-3f0f5a2b1c4d","public_key":"pub",)"
        R"("short_id":"a1b2c3d4e5f60718","sni":"www.microsoft.com","flow":"xtls-rprx-vision"})");
    EXPECT_EQ(json["hysteria2"].dump(),
              R"({"port":51820,"password":"pw","sni":"www.microsoft.com","sha256_pin":"00ff"})");
    EXPECT_EQ(json["xray_version"], "v1.8.24");
    EXPECT_EQ(json["hysteria_version"], "app/v2.5.2");
}

}  // namespace
