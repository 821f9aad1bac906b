// The verdict tables of the health check: pure functions of what each probe
// learned, with the texts the panel shows.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "health_checker/health_checker.h"
#include "platform/socket.h"
#include "util/text.h"

namespace health_checker {

using models::ProbeItem;

bool is_ip_address(std::string_view text) {
    return platform::parse_ipv4(text) || platform::parse_ipv6(text);
}

std::string_view target_label(bool chained) { return chained ? "静态 ISP 落地 IP" : "目标出口 IP"; }

std::optional<std::string> echo_address(std::string_view body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("ip");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ProbeItem egress_verdict(const std::optional<std::string>& detected,
                         const std::optional<std::string>& expected, bool chained,
                         std::string_view echo_host) {
    using tovrin::fill;
    ProbeItem p;
    p.id = "egress_ipv4";
    const std::string_view label = target_label(chained);
    const bool expected_is_address = expected && is_ip_address(*expected);
    // The cases are tried in order. Nothing detected fails, nothing configured only warns, and an
    // address that matches exactly passes.
    if (!detected) {
        p.name = "默认 IPv4 出口检测";
        p.status = "fail";
        p.detail = "无法经静态 ISP 访问 " + std::string(echo_host) +
                   "：请检查本机 VPN 是否开启、ISP 协议（HTTP/SOCKS5）及账号密码是否正确";
    } else if (!expected) {
        p.name = "默认 IPv4 出口检测";
        p.status = "warn";
        p.detail = fill("当前出口 IP 为 {}（尚未配置目标静态 ISP 进行比对）", {*detected});
    } else if (expected_is_address && *detected == *expected) {
        p.name = fill("默认 IPv4 出口锁定 ({})", {label});
        p.status = "pass";
        p.detail = fill("出口 IP ({}) 与预期的 {} 完全一致", {*detected, label});
    } else if (!expected_is_address && chained) {
        p.name = "静态 ISP 域名入口出口校验";
        p.status = "pass";
        p.detail =
            fill("已通过静态 ISP 主机 ({}) 成功出站，实测落地 IP 为 {}", {*expected, *detected});
    } else {
        p.name = fill("默认 IPv4 出口锁定 ({})", {label});
        p.status = "fail";
        p.detail = fill(
            "出口漂移！当前出口 {} ≠ 预期 {} ({})，请确认护盾已开启且 ISP 协议 (HTTP/SOCKS5) "
            "与账号密码正确",
            {*detected, label, *expected});
    }
    return p;
}

TraceValues parse_trace(std::string_view body) {
    TraceValues out;
    while (true) {
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        // A trailing carriage return is dropped only from a line that ended in a newline. The last
        // line, with none after it, keeps it.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Lines without '=' are skipped, and unknown keys are ignored. The value is everything
        // after the first '=', so "ip=a=b" gives "a=b".
        if (auto eq = line.find('='); eq != std::string_view::npos) {
            std::string_view key = line.substr(0, eq);
            std::string value(line.substr(eq + 1));
            if (key == "ip")
                out.ip = std::move(value);
            else if (key == "loc")
                out.loc = std::move(value);
            else if (key == "colo")
                out.colo = std::move(value);
        }
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
    }
    return out;
}

ProbeItem trace_verdict(const TraceValues& trace, const std::optional<std::string>& reference,
                        bool chained, std::string_view ai_host) {
    using tovrin::fill;
    ProbeItem p;
    p.id = "claude_trace";
    p.name = "Claude / Cloudflare 出口与地区校验";
    // Missing values get placeholders. A missing loc becomes "UNKNOWN", which matches no
    // restricted code.
    const std::string ip = trace.ip.value_or("UNKNOWN");
    const std::string loc = trace.loc.value_or("UNKNOWN");
    const std::string colo = trace.colo.value_or("-");
    const bool restricted =
        std::find(std::begin(RESTRICTED_LOCATIONS), std::end(RESTRICTED_LOCATIONS), loc) !=
        std::end(RESTRICTED_LOCATIONS);
    // A restricted location fails first, even when the address matches. The match is exact and
    // case-sensitive, so "cn" is not caught.
    if (restricted) {
        p.status = "fail";
        p.detail =
            "危险！" + std::string(ai_host) + fill(" 识别到受限地区 loc={} (IP={})", {loc, ip});
    } else if (reference && ip != *reference) {
        p.status = "fail";
        p.detail = fill("Cloudflare 出口 ({}, loc={}) 与预期 {} 不一致，疑似分流泄漏！",
                        {ip, loc, target_label(chained)});
    } else {
        p.status = "pass";
        p.detail =
            std::string(ai_host) + fill(" Trace 正常：IP={} | 地区={} | 节点={}", {ip, loc, colo});
    }
    return p;
}

ProbeItem killswitch_verdict(bool safe_mode, bool takeover, bool has_proxy_port) {
    ProbeItem p;
    p.id = "killswitch";
    // Safe mode wins over the takeover flags, and a takeover counts only when a proxy port is
    // given too.
    if (safe_mode) {
        p.name = "本机系统防护状态";
        p.status = "warn";
        p.detail = "Safe Mode（宿主机保护已启用）：仅只读运行，未修改宿主机代理与防火墙。";
    } else if (takeover && has_proxy_port) {
        p.name = "本机系统代理护盾接管";
        p.status = "pass";
        p.detail =
            "Windows 系统代理已接管至 tovrin (127.0.0.1:17890)，浏览器/WebView 的 Claude "
            "流量已锁死静态 ISP 且禁用 QUIC/IPv6";
    } else {
        p.name = "本机系统代理护盾接管";
        p.status = "warn";
        p.detail =
            "护盾尚未开启（或系统代理未指向 127.0.0.1:17890）；请前往「防泄漏护盾」点击开启护盾。";
    }
    return p;
}

std::string overall_status(const std::vector<ProbeItem>& probes) {
    auto any = [&](std::string_view s) {
        return std::any_of(probes.begin(), probes.end(),
                           [&](const ProbeItem& p) { return p.status == s; });
    };
    // Fail outranks warn, and an empty list gives "pass".
    if (any("fail")) return "fail";
    if (any("warn")) return "warn";
    return "pass";
}

}  // namespace health_checker
