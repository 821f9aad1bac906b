/*
 * Renders the engine's YAML configuration and a dry-run bundle of firewall and install scripts
 * from fixed text templates. SlotTemplate cuts each template once into literal pieces and named
 * slots, and one lazily built Templates instance holds them all. The two engine templates are cut
 * twice: with_host_table first fills their host-table slots, and the result is cut again for
 * profile slots. Callers fill a string_view array indexed by a slot enum and render it, passing
 * profile text through yaml_escape or yaml_scalar so a value stays on its line.
 * render_mihomo_config picks the local-VPN or dedicated-VPS form by relay mode;
 * render_dry_run_bundle adds scripts that take the server address only when it parses as an IP
 * literal.
 */
#include "templates/templates.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "platform/socket.h"
#include "templates/templates_detail.h"
#include "templates/templates_text.h"
#include "util/text.h"

namespace templates {

namespace {

using models::IspProtocol;
using models::IspScope;
using models::LocalVpnKind;
using models::RelayMode;
using models::ServerProfile;

// A template cut once into literal pieces and slots. Rendering appends the
// pieces and the slot values in one pass, so an inserted value is never read
// as template text. A marker whose name is not a slot stays literal.
class SlotTemplate {
  public:
    // Scans for "{{" and the next "}}" and looks the name between them up in `names`. For example,
    // "a{{X}}b" with names {"X"} gives a literal piece {0,1}, slot 0 and a literal piece {6,1},
    // with literal_size_ 2. An unclosed "{{" stops the scan, so the rest stays literal text.
    SlotTemplate(std::string text, std::span<const std::string_view> names)
        : text_(std::move(text)) {
        size_t lit = 0, pos = 0;
        while ((pos = text_.find("{{", pos)) != std::string::npos) {
            size_t end = text_.find("}}", pos + 2);
            if (end == std::string::npos) break;
            std::string_view name(text_.data() + pos + 2, end - pos - 2);
            int slot = -1;
            // With duplicate names the last matching index wins, since the loop does not stop at
            // the first match.
            for (size_t i = 0; i < names.size(); ++i)
                if (names[i] == name) slot = static_cast<int>(i);
            if (slot < 0) {
                // An unknown name moves on only past its "{{", so a known marker starting inside
                // it is still found. `lit` stays put, so the unknown marker joins the next literal
                // piece.
                pos += 2;
                continue;
            }
            // Two adjacent slots yield a zero-length literal piece between them, which render
            // appends as nothing.
            pieces_.push_back({lit, pos - lit, -1});
            pieces_.push_back({0, 0, slot});
            literal_size_ += pos - lit;
            pos = lit = end + 2;
        }
        pieces_.push_back({lit, text_.size() - lit, -1});
        literal_size_ += text_.size() - lit;
    }

    // `values` is indexed by slot without a bounds check, so it needs at least as many entries as
    // the largest slot index plus one. The exact size is summed first so the output is allocated
    // once.
    std::string render(std::span<const std::string_view> values) const {
        size_t size = literal_size_;
        for (const auto& p : pieces_)
            if (p.slot >= 0) size += values[p.slot].size();
        std::string out;
        out.reserve(size);
        for (const auto& p : pieces_) {
            if (p.slot >= 0)
                out.append(values[p.slot]);
            else
                out.append(text_, p.offset, p.length);
        }
        return out;
    }

  private:
    // A literal piece has slot -1 and refers to a range of text_; a slot piece ignores offset and
    // length.
    struct Piece {
        size_t offset;
        size_t length;
        int slot;  // -1: literal text_[offset, offset + length)
    };
    std::string text_;
    std::vector<Piece> pieces_;
    size_t literal_size_ = 0;
};

// ---- YAML values -----------------------------------------------------------

void append_hex_escape(std::string& out, char32_t cp, int digits, char tag) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out.push_back('\\');
    out.push_back(tag);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(HEX[(cp >> shift) & 0xF]);
}

// The body of a double-quoted YAML scalar. Beyond backslash and double quote,
// every character that a YAML reader could take as a line break or refuse as
// a control character is escaped, so a value can never leave its line.
// Bytes that are not UTF-8 become U+FFFD: the file must stay readable.
std::string yaml_escape(std::string_view raw) {
    // The decoding loop below reads continuation bytes at raw[i + k] without checking bounds, so
    // it relies on the input having been made valid UTF-8 here first.
    std::string valid;
    if (!tovrin::is_valid_utf8(raw)) {
        valid = tovrin::utf8_lossy(raw);
        raw = valid;
    }
    std::string out;
    out.reserve(raw.size() + 8);
    for (size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // The remaining C0 controls and DEL are written as \xNN, so no raw control
                    // byte reaches the file.
                    if (c < 0x20 || c == 0x7F)
                        append_hex_escape(out, c, 2, 'x');
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // The sequence length comes from the lead byte, and the payload bits of each continuation
        // byte are shifted in six at a time. For example, C3 A9 gives len 2 and cp (0x03 << 6) |
        // 0x29 = 0xE9, which is copied unchanged.
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
        // In valid UTF-8, a two-byte sequence decodes to at least 0x80, so this branch catches
        // exactly 0x80 to 0x9F. For example, C2 85 becomes "\x85".
        if (cp <= 0x9F)  // C1 controls, U+0085 (next line) among them
            append_hex_escape(out, cp, 2, 'x');
        else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
            append_hex_escape(out, cp, 4, 'u');
        else
            out.append(raw, i, len);
        i += len;
    }
    return out;
}

// This is a fixed ASCII test whose result does not depend on the current locale.
bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `prefix + value + suffix` can stand as a plain (unquoted) scalar
// and read back unchanged on the same line. Only host names and address
// literals qualify, blanks only inside: a plain scalar loses its leading and
// trailing blanks. The prefix and suffix are our own plain texts.
bool plain_safe(std::string_view prefix, std::string_view value, std::string_view suffix) {
    // Only the value's characters are checked. The prefix and suffix come from this file and are
    // trusted to be plain already.
    for (char c : value)
        if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '%' && c != ' ')
            return false;
    std::string whole;
    whole.append(prefix).append(value).append(suffix);
    // An empty result is quoted, so an empty value becomes "" rather than nothing.
    if (whole.empty() || whole.front() == ' ' || whole.back() == ' ') return false;
    // "%" cannot start a plain scalar, "- " would open a list, and a ":"
    // before a blank or at the end would open a mapping.
    if (whole.front() == '-' || whole.front() == '%') return false;
    if (whole.back() == ':' || whole.find(": ") != std::string::npos) return false;
    return true;
}

}  // namespace

namespace detail {

// Either all three parts go out bare, or all three are escaped inside one pair of quotes. For
// example, a value "a,b" fails the character check and gives "\"a,b\"".
std::string yaml_scalar(std::string_view prefix, std::string_view value, std::string_view suffix) {
    std::string out;
    if (plain_safe(prefix, value, suffix)) {
        out.append(prefix).append(value).append(suffix);
    } else {
        out.push_back('"');
        out.append(yaml_escape(prefix)).append(yaml_escape(value)).append(yaml_escape(suffix));
        out.push_back('"');
    }
    return out;
}

}  // namespace detail

namespace {

using detail::yaml_scalar;

// "/32" for an IPv4 literal, "/128" for an IPv6 literal, none for anything
// else (host names, blanks around the address, NUL bytes).
std::optional<std::string_view> host_cidr_suffix(const std::string& s) {
    // IPv4 is tried first; whatever neither parser accepts has no suffix.
    if (platform::parse_ipv4(s)) return "/32";
    if (platform::parse_ipv6(s)) return "/128";
    return std::nullopt;
}

// The IP literal test is the same one that picks the CIDR suffix, so the two cannot disagree.
bool is_ip_literal(const std::string& s) { return host_cidr_suffix(s).has_value(); }

// Names are written inside quotes without escaping, so only fixed names should be passed. For
// example, {"A","B"} gives two lines, `      - "A"` and `      - "B"`.
std::string member_list(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto name : names) {
        if (!out.empty()) out.push_back('\n');
        out.append("      - \"").append(name).append("\"");
    }
    return out;
}

std::string_view protocol_word(IspProtocol p) { return models::to_string(p); }

// ---- Templates -------------------------------------------------------------

// Table slots, filled once from text::HOSTS.
enum TableSlot {
    // The order must match TABLE_SLOT_NAMES, because a slot's enum value is its index there and in
    // the values array.
    FAKE_IP_FILTER,
    DEFAULT_NAMESERVERS,
    PROXY_SERVER_NAMESERVER,
    DOMESTIC_DOH,
    OVERSEAS_DOH,
    CONNECTIVITY_CHECK_URL,
    QUIC_RULES,
    AI_DEPENDENCY_RULES,
    LEAK_CHECK_RULES,
    OVERSEAS_RULES,
    DOMESTIC_RULES,
    TABLE_SLOT_COUNT
};
constexpr std::array<std::string_view, TABLE_SLOT_COUNT> TABLE_SLOT_NAMES = {
    "FAKE_IP_FILTER", "DEFAULT_NAMESERVERS", "PROXY_SERVER_NAMESERVER",
    "DOMESTIC_DOH",   "OVERSEAS_DOH",        "CONNECTIVITY_CHECK_URL",
    "QUIC_RULES",     "AI_DEPENDENCY_RULES", "LEAK_CHECK_RULES",
    "OVERSEAS_RULES", "DOMESTIC_RULES",
};

// Profile slots of the two engine templates.
enum ConfigSlot {
    // The order must match CONFIG_SLOT_NAMES; render indexes values by this position.
    ROUTING_MODE,
    API_SECRET,
    SERVER_IP,
    SERVER_IP_ROUTE_EXCLUDE,
    SERVER_IP_DIRECT_RULE,
    REALITY_PORT,
    REALITY_UUID,
    REALITY_SNI,
    REALITY_PUBLIC_KEY,
    REALITY_SHORT_ID,
    HY2_PORT,
    HY2_PASSWORD,
    HY2_SNI,
    HY2_SHA256_PIN,
    ISP_PROXY_BLOCK,
    AI_SHIELD_PROXIES,
    OVERSEAS_PROXIES,
    LOCAL_VPN_PROXIES_BLOCK,
    GLOBAL_FALLBACK_PROXIES,
    CONFIG_SLOT_COUNT
};
constexpr std::array<std::string_view, CONFIG_SLOT_COUNT> CONFIG_SLOT_NAMES = {
    "ROUTING_MODE",
    "API_SECRET",
    "SERVER_IP",
    "SERVER_IP_ROUTE_EXCLUDE",
    "SERVER_IP_DIRECT_RULE",
    "REALITY_PORT",
    "REALITY_UUID",
    "REALITY_SNI",
    "REALITY_PUBLIC_KEY",
    "REALITY_SHORT_ID",
    "HY2_PORT",
    "HY2_PASSWORD",
    "HY2_SNI",
    "HY2_SHA256_PIN",
    "ISP_PROXY_BLOCK",
    "AI_SHIELD_PROXIES",
    "OVERSEAS_PROXIES",
    "LOCAL_VPN_PROXIES_BLOCK",
    "GLOBAL_FALLBACK_PROXIES",
};

// Slots of the ISP landing and relay fragments.
enum EntrySlot {
    // The order must match ENTRY_SLOT_NAMES. The ISP fragments and the relay fragment share this
    // one slot set.
    ISP_TYPE,
    ISP_SERVER,
    ISP_PORT,
    ISP_UDP,
    ISP_CREDENTIALS,
    ISP_DIALER,
    RELAY_TYPE,
    RELAY_SERVER,
    RELAY_PORT,
    RELAY_UDP,
    ENTRY_SLOT_COUNT
};
constexpr std::array<std::string_view, ENTRY_SLOT_COUNT> ENTRY_SLOT_NAMES = {
    "ISP_TYPE",   "ISP_SERVER", "ISP_PORT",     "ISP_UDP",    "ISP_CREDENTIALS",
    "ISP_DIALER", "RELAY_TYPE", "RELAY_SERVER", "RELAY_PORT", "RELAY_UDP",
};

// Slots of the deployment scripts.
enum ScriptSlot {
    // The order must match SCRIPT_SLOT_NAMES. The S_ prefix keeps these names apart from
    // ConfigSlot in the same namespace.
    S_SERVER_IP,
    S_REALITY_PORT,
    S_HY2_PORT,
    S_MIHOMO_EXE,
    S_RELAY_ALLOW_RULES,
    S_RELAY_MACRO,
    S_RELAY_RULES,
    SCRIPT_SLOT_COUNT
};
constexpr std::array<std::string_view, SCRIPT_SLOT_COUNT> SCRIPT_SLOT_NAMES = {
    "SERVER_IP",         "REALITY_PORT", "HY2_PORT",    "MIHOMO_EXE",
    "RELAY_ALLOW_RULES", "RELAY_MACRO",  "RELAY_RULES",
};

// Items are joined by newlines with no trailing newline, and an empty array gives an empty string.
// For example, items {"a"} with indent "  ", before "x" and after "y" give "  - xay".
template <size_t N>
std::string list_lines(const std::array<std::string_view, N>& items, std::string_view indent,
                       std::string_view before, std::string_view after) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out.push_back('\n');
        out.append(indent).append("- ").append(before).append(item).append(after);
    }
    return out;
}

// Each domain d becomes "  - DOMAIN-SUFFIX,d,<target>".
template <size_t N>
std::string suffix_rules(const std::array<std::string_view, N>& domains, std::string_view target) {
    return list_lines(domains, "  ", "DOMAIN-SUFFIX,", std::string(",").append(target));
}

// The template with its table slots filled.
std::string with_host_table(std::string_view tmpl, bool local_vpn) {
    const auto& h = text::HOSTS;
    std::string overseas = suffix_rules(h.overseas, "OVERSEAS");
    // The extra suffix is added only for the local-VPN template, as one more line in the same
    // form.
    if (local_vpn)
        overseas.append("\n  - DOMAIN-SUFFIX,")
            .append(h.overseas_local_vpn_extra)
            .append(",OVERSEAS");
    // Entries are positional and must follow TableSlot order. They are held in `owned` so the
    // views in `values` stay valid during render.
    const std::array<std::string, TABLE_SLOT_COUNT> owned = {
        list_lines(h.fake_ip_filter, "    ", "\"", "\""),
        list_lines(h.default_nameservers, "    ", "", ""),
        std::string("    - ").append(h.proxy_server_nameserver),
        list_lines(h.domestic_doh, "      ", "", ""),
        list_lines(h.overseas_doh, "    ", "", "#AI-SHIELD"),
        std::string(h.connectivity_check_url),
        list_lines(h.quic_block, "  ", "AND,((NETWORK,UDP),(DST-PORT,443),(DOMAIN-SUFFIX,",
                   ")),REJECT"),
        suffix_rules(h.ai_dependencies, "AI-SHIELD"),
        suffix_rules(h.leak_check, "AI-SHIELD"),
        overseas,
        suffix_rules(h.domestic, "DIRECT"),
    };
    std::array<std::string_view, TABLE_SLOT_COUNT> values;
    for (size_t i = 0; i < values.size(); ++i) values[i] = owned[i];
    return SlotTemplate(std::string(tmpl), TABLE_SLOT_NAMES).render(values);
}

// Every template, parsed once on first use.
struct Templates {
    SlotTemplate dedicated_vps{with_host_table(text::DEDICATED_VPS_TEMPLATE, false),
                               CONFIG_SLOT_NAMES};
    SlotTemplate local_vpn{with_host_table(text::LOCAL_VPN_TEMPLATE, true), CONFIG_SLOT_NAMES};
    SlotTemplate isp_dedicated_vps{std::string(text::ISP_ENTRY_DEDICATED_VPS), ENTRY_SLOT_NAMES};
    SlotTemplate isp_local_vpn{std::string(text::ISP_ENTRY_LOCAL_VPN), ENTRY_SLOT_NAMES};
    SlotTemplate local_relay{std::string(text::LOCAL_RELAY_ENTRY), ENTRY_SLOT_NAMES};
    SlotTemplate windows{std::string(text::WINDOWS_KILLSWITCH_TEMPLATE), SCRIPT_SLOT_NAMES};
    SlotTemplate windows_allow{std::string(text::WINDOWS_ALLOW_RULES), SCRIPT_SLOT_NAMES};
    SlotTemplate pf_anchor{std::string(text::PF_ANCHOR_TEMPLATE), SCRIPT_SLOT_NAMES};
    SlotTemplate pf_macro{std::string(text::PF_RELAY_MACRO), SCRIPT_SLOT_NAMES};
};

const Templates& templates() {
    static const Templates t;
    return t;
}

// ---- Fragments -------------------------------------------------------------

// The static ISP landing entry in the form of `fragment`. `dialer`
// is the local form's last line (empty for the dedicated form).
std::string isp_entry(const SlotTemplate& fragment, const models::IspLandingConfig& isp,
                      std::string_view dialer) {
    // Absent values, and values that are blank after trimming, add no line. Each added line ends
    // in a newline, so the slot can be empty.
    std::string credentials;
    auto add_credential = [&](std::string_view key, const std::optional<std::string>& v) {
        if (!v) return;
        std::string trimmed = tovrin::trim(*v);
        if (trimmed.empty()) return;
        credentials.append("    ")
            .append(key)
            .append(": \"")
            .append(yaml_escape(trimmed))
            .append("\"\n");
    };
    add_credential("username", isp.username);
    add_credential("password", isp.password);
    // The server is trimmed before escaping, so surrounding blanks do not reach the file.
    const std::string server = yaml_escape(tovrin::trim(isp.server));
    const std::string port = std::to_string(isp.port);
    // Value-initialised views are empty, so slots a fragment does not use, such as the relay ones,
    // render as nothing.
    std::array<std::string_view, ENTRY_SLOT_COUNT> v{};
    v[ISP_TYPE] = protocol_word(isp.protocol);
    v[ISP_SERVER] = server;
    v[ISP_PORT] = port;
    // Only a SOCKS5 entry gets the udp line.
    v[ISP_UDP] = isp.protocol == IspProtocol::Socks5 ? "    udp: true\n" : "";
    v[ISP_CREDENTIALS] = credentials;
    v[ISP_DIALER] = dialer;
    return fragment.render(v);
}

// Without a first hop, the relay points at the loopback host on the default relay port over
// SOCKS5.
std::string relay_entry(const std::optional<models::LocalVpnConfig>& first_hop) {
    std::string host(models::LOOPBACK_HOST);
    uint16_t port = models::DEFAULT_LOCAL_RELAY_PORT;
    IspProtocol protocol = IspProtocol::Socks5;
    if (first_hop) {
        host = tovrin::trim(first_hop->host);
        port = first_hop->port;
        protocol = first_hop->protocol;
    }
    const std::string server = yaml_escape(host);
    const std::string port_text = std::to_string(port);
    std::array<std::string_view, ENTRY_SLOT_COUNT> v{};
    v[RELAY_TYPE] = protocol_word(protocol);
    v[RELAY_SERVER] = server;
    v[RELAY_PORT] = port_text;
    v[RELAY_UDP] = protocol == IspProtocol::Socks5 ? "    udp: true\n" : "";
    return templates().local_relay.render(v);
}

// `v` already holds the routing mode and API secret from the caller. The local-VPN slots stay
// empty here.
std::string render_dedicated_vps(const ServerProfile& p,
                                 std::array<std::string_view, CONFIG_SLOT_COUNT>& v) {
    const auto isp = p.active_isp();
    const bool isp_first = isp && isp->scope == IspScope::AllOverseas;

    const std::string server_ip = yaml_escape(p.server_ip);
    // The engine splits a rule at every comma whatever the quoting, so only
    // an address literal goes into the rule and the route exclusion.
    std::string route_exclude, direct_rule;
    if (auto cidr = host_cidr_suffix(p.server_ip)) {
        route_exclude = "    - " + yaml_scalar("", p.server_ip, *cidr);
        direct_rule = "  - " + yaml_scalar("IP-CIDR,", p.server_ip,
                                           std::string(*cidr) + ",DIRECT,no-resolve");
    } else {
        route_exclude = text::ROUTE_EXCLUDE_INVALID;
        direct_rule = text::DIRECT_RULE_INVALID;
    }
    const std::string reality_port = std::to_string(p.reality.port);
    const std::string reality_uuid = yaml_escape(p.reality.uuid);
    const std::string reality_sni = yaml_escape(p.reality.sni);
    const std::string reality_key = yaml_escape(p.reality.public_key);
    const std::string reality_sid = yaml_escape(p.reality.short_id);
    const std::string hy2_port = std::to_string(p.hysteria2.port);
    const std::string hy2_password = yaml_escape(p.hysteria2.password);
    const std::string hy2_sni = yaml_escape(p.hysteria2.sni);
    const std::string hy2_pin = yaml_escape(p.hysteria2.sha256_pin);
    // Without an ISP, the block slot becomes a single newline.
    const std::string isp_block = isp ? isp_entry(templates().isp_dedicated_vps, *isp, "") : "\n";
    const std::string ai_shield =
        isp ? member_list({"Landing-Static-ISP"})
            : member_list({"Auto-Same-VPS", "Primary-VLESS-REALITY", "Backup-Hysteria2"});
    // With an ISP scoped to all overseas traffic, the landing entry comes first in the group; with
    // any other scope it comes after VPS-RELAY.
    const std::string overseas = !isp        ? member_list({"VPS-RELAY"})
                                 : isp_first ? member_list({"Landing-Static-ISP", "VPS-RELAY"})
                                             : member_list({"VPS-RELAY", "Landing-Static-ISP"});

    v[SERVER_IP] = server_ip;
    v[SERVER_IP_ROUTE_EXCLUDE] = route_exclude;
    v[SERVER_IP_DIRECT_RULE] = direct_rule;
    v[REALITY_PORT] = reality_port;
    v[REALITY_UUID] = reality_uuid;
    v[REALITY_SNI] = reality_sni;
    v[REALITY_PUBLIC_KEY] = reality_key;
    v[REALITY_SHORT_ID] = reality_sid;
    v[HY2_PORT] = hy2_port;
    v[HY2_PASSWORD] = hy2_password;
    v[HY2_SNI] = hy2_sni;
    v[HY2_SHA256_PIN] = hy2_pin;
    v[ISP_PROXY_BLOCK] = isp_block;
    v[AI_SHIELD_PROXIES] = ai_shield;
    v[OVERSEAS_PROXIES] = overseas;
    return templates().dedicated_vps.render(v);
}

// Tunnel passthrough uses DIRECT as the hop and emits no relay entry. Otherwise the ISP entry
// dials through Local-VPN-Relay and the relay entry is appended after it.
std::string render_local_vpn(const ServerProfile& p,
                             std::array<std::string_view, CONFIG_SLOT_COUNT>& v) {
    const auto isp = p.active_isp();
    const bool isp_first = isp && isp->scope == IspScope::AllOverseas;
    const bool tunnel = p.local_vpn && p.local_vpn->kind == LocalVpnKind::TunPassthrough;
    const std::string_view hop = tunnel ? "DIRECT" : "Local-VPN-Relay";

    std::string block;
    if (isp)
        block = isp_entry(templates().isp_local_vpn, *isp,
                          tunnel ? "" : "    dialer-proxy: \"Local-VPN-Relay\"\n");
    // With no ISP and tunnel passthrough, the block stays empty.
    if (!tunnel) block += relay_entry(p.local_vpn);
    const std::string overseas = isp_first ? member_list({"Landing-Static-ISP", hop})
                                           : member_list({hop, "Landing-Static-ISP"});
    const std::string fallback = member_list({hop});

    v[LOCAL_VPN_PROXIES_BLOCK] = block;
    v[OVERSEAS_PROXIES] = overseas;
    v[GLOBAL_FALLBACK_PROXIES] = fallback;
    return templates().local_vpn.render(v);
}

}  // namespace

// The secret is escaped here once, and both renderers read it through `v`.
std::string render_mihomo_config(const models::ServerProfile& profile, models::RoutingMode mode,
                                 std::string_view api_secret) {
    const std::string secret = yaml_escape(api_secret);
    std::array<std::string_view, CONFIG_SLOT_COUNT> v{};
    v[ROUTING_MODE] = models::to_string(mode);
    v[API_SECRET] = secret;
    return profile.relay_mode == RelayMode::LocalVpn ? render_local_vpn(profile, v)
                                                     : render_dedicated_vps(profile, v);
}

// The preview configuration uses a fixed secret. Local-VPN mode gets notices in place of the three
// scripts.
models::DryRunBundle render_dry_run_bundle(const models::ServerProfile& profile,
                                           models::RoutingMode mode) {
    models::DryRunBundle bundle;
    bundle.mihomo_config = render_mihomo_config(profile, mode, text::PREVIEW_SECRET);
    if (profile.relay_mode == RelayMode::LocalVpn) {
        bundle.windows_firewall_script = text::LOCAL_MODE_WINDOWS_NOTICE;
        bundle.macos_pf_anchor = text::LOCAL_MODE_PF_NOTICE;
        bundle.server_install_script = text::LOCAL_MODE_INSTALL_NOTICE;
        return bundle;
    }

    // These scripts run as administrator: only an address literal goes in.
    const bool valid = is_ip_literal(profile.server_ip);
    const std::string reality_port = std::to_string(profile.reality.port);
    const std::string hy2_port = std::to_string(profile.hysteria2.port);
    std::array<std::string_view, SCRIPT_SLOT_COUNT> v{};
    v[S_SERVER_IP] = valid ? std::string_view(profile.server_ip) : text::INVALID_ADDRESS_NOTE;
    v[S_REALITY_PORT] = reality_port;
    v[S_HY2_PORT] = hy2_port;
    v[S_MIHOMO_EXE] = "mihomo.exe";

    // The two fragments are rendered from `v` before the relay slots are set, so any relay markers
    // in them render empty. Their output then fills slots of the outer scripts.
    const std::string allow_rules = valid ? templates().windows_allow.render(v)
                                          : std::string(text::WINDOWS_ALLOW_RULES_INVALID);
    const std::string relay_macro =
        valid ? templates().pf_macro.render(v) : std::string(text::PF_RELAY_MACRO_INVALID);
    v[S_RELAY_ALLOW_RULES] = allow_rules;
    v[S_RELAY_MACRO] = relay_macro;
    // The pf relay rules are chosen by the same validity test, so they stay in step with the macro
    // above.
    v[S_RELAY_RULES] = valid ? text::PF_RELAY_RULES : text::PF_RELAY_RULES_INVALID;

    bundle.windows_firewall_script = templates().windows.render(v);
    bundle.macos_pf_anchor = templates().pf_anchor.render(v);
    bundle.server_install_script = text::SERVER_INSTALL_SCRIPT;
    return bundle;
}

}  // namespace templates
