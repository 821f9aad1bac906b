// The dry-run bundle's deployment texts. Nothing in tovrin runs them; the
// user copies them to the machine they are meant for.

#include "templates/templates_text.h"

namespace templates::text {

const std::string_view PREVIEW_SECRET = "DEMO_ONLY_CONTROLLER_KEY";

// {{SERVER_IP}} only ever receives an IPv4 or IPv6 address literal, or the
// invalid-address note in the header; the allow rules are a fragment that is
// left out when there is no valid address.
const std::string_view WINDOWS_KILLSWITCH_TEMPLATE =
    R"(# tovrin kill switch for Windows (PowerShell, run as administrator).
# Firewall rule group: Tovrin-KillSwitch
#   Relay VPS address:    {{SERVER_IP}}
#   REALITY port (TCP):   {{REALITY_PORT}}
#   Hysteria2 port (UDP): {{HY2_PORT}}
#   Engine executable:    {{MIHOMO_EXE}}
# Usage: .\tovrin-killswitch.ps1 -Action enable|disable|status
param(
    [Parameter(Mandatory = $true)]
    [ValidateSet("enable", "disable", "status")]
    [string]$Action
)

$ErrorActionPreference = "Stop"
$GroupName = "Tovrin-KillSwitch"

function Disable-TovrinFirewall {
    Get-NetFirewallRule -Group $GroupName -ErrorAction SilentlyContinue |
        Remove-NetFirewallRule -ErrorAction SilentlyContinue
    Write-Output "DISABLED"
}

if ($Action -eq "disable") {
    Disable-TovrinFirewall
    exit 0
}

if ($Action -eq "status") {
    $rules = @(Get-NetFirewallRule -Group $GroupName -ErrorAction SilentlyContinue)
    Write-Output ("COUNT=" + $rules.Count)
    exit 0
}

# enable: clear first, so that enabling twice leaves one set of rules.
Disable-TovrinFirewall | Out-Null
New-NetFirewallRule -DisplayName "Tovrin Block Outbound IPv6" -Group $GroupName -Direction Outbound -Action Block -RemoteAddress "2000::/3" | Out-Null
{{RELAY_ALLOW_RULES}}New-NetFirewallRule -DisplayName "Tovrin Block Direct QUIC Leak" -Group $GroupName -Direction Outbound -Action Block -Protocol UDP -RemotePort 443 | Out-Null
Write-Output "ENABLED"
)";

const std::string_view WINDOWS_ALLOW_RULES =
    R"(New-NetFirewallRule -DisplayName "Tovrin Allow Dedicated VPS REALITY" -Group $GroupName -Direction Outbound -Action Allow -RemoteAddress "{{SERVER_IP}}" -Protocol TCP -RemotePort {{REALITY_PORT}} | Out-Null
New-NetFirewallRule -DisplayName "Tovrin Allow Dedicated VPS Hysteria2" -Group $GroupName -Direction Outbound -Action Allow -RemoteAddress "{{SERVER_IP}}" -Protocol UDP -RemotePort {{HY2_PORT}} | Out-Null
)";

const std::string_view WINDOWS_ALLOW_RULES_INVALID =
    "# The relay VPS address is invalid (not an IPv4 or IPv6 address literal): "
    "its two allow rules are left out.\n";

const std::string_view PF_ANCHOR_TEMPLATE = R"(# Packet-filter anchor: com.tovrin.egress
# Load only this anchor:  sudo pfctl -a com.tovrin.egress -f /etc/pf.anchors/com.tovrin.egress
# Flush only this anchor: sudo pfctl -a com.tovrin.egress -F all
# The other guard product's anchor /etc/pf.anchors/com.orvell.egress is never
# touched, and the global ruleset is never flushed.

{{RELAY_MACRO}}reality_port = "{{REALITY_PORT}}"
hy2_port = "{{HY2_PORT}}"

pass quick on lo0 all
pass out quick to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 }
{{RELAY_RULES}}block out quick inet6 all
block out quick proto udp to any port 443
)";

const std::string_view PF_RELAY_MACRO = "server_ip = \"{{SERVER_IP}}\"\n";
const std::string_view PF_RELAY_MACRO_INVALID =
    "# server_ip: the relay VPS address is invalid (not an IPv4 or IPv6 address literal).\n";
const std::string_view PF_RELAY_RULES =
    "pass out quick proto tcp to $server_ip port $reality_port\n"
    "pass out quick proto udp to $server_ip port $hy2_port\n";
const std::string_view PF_RELAY_RULES_INVALID =
    "# The two pass rules for the relay VPS are left out: its address is invalid.\n";

const std::string_view ROUTE_EXCLUDE_INVALID =
    "    # The relay VPS address is invalid (not an IPv4 or IPv6 address literal): its route "
    "exclusion is left out.";
const std::string_view DIRECT_RULE_INVALID =
    "  # The relay VPS address is invalid (not an IPv4 or IPv6 address literal): its DIRECT rule "
    "is left out.";

const std::string_view INVALID_ADDRESS_NOTE = "invalid (not an IPv4 or IPv6 address literal)";

const std::string_view LOCAL_MODE_WINDOWS_NOTICE =
    "# 本机 VPN + 静态 ISP（免服务器）模式下无需修改 Windows 底层防火墙，避免阻断原有 VPN "
    "的传输通道。\n"
    "# 开启护盾时 tovrin 会通过本机 mihomo (127.0.0.1:17890) 接管系统代理并将 Claude "
    "流量严格锁死到静态 ISP，\n"
    "# 关闭护盾或退出程序时自动还原原有系统代理设置。\n";
const std::string_view LOCAL_MODE_PF_NOTICE =
    "# 本机 VPN + 静态 ISP（免服务器）模式下不改动系统 pf 防火墙。\n";
const std::string_view LOCAL_MODE_INSTALL_NOTICE =
    "# 当前处于「本机 VPN + 静态 ISP（免服务器）」模式，无需在任何远程服务器上安装脚本。\n";

// Runs as root on the relay VPS. Sourcing it (tests do) defines the helpers
// without provisioning anything.
const std::string_view SERVER_INSTALL_SCRIPT = R"SH(#!/usr/bin/env bash
# tovrin relay server installer: VLESS REALITY (Xray-core) and Hysteria 2.
# For Ubuntu 22.04 / 24.04 and Debian 12. Idempotent: once installed, a rerun
# only restarts stopped services and prints the manifest (TOVRIN_FORCE=1
# reinstalls). Every download is checked against the SHA-256 checksum that
# its release publishes before it is installed.
#
# Settings (environment):
#   TOVRIN_REALITY_PORT  TCP port of the REALITY inbound (default 443)
#   TOVRIN_HY2_PORT      UDP port of the Hysteria2 inbound (default 51820)
#   TOVRIN_SNI           camouflage site and certificate name (default www.microsoft.com)
#   TOVRIN_FORCE         "1" reinstalls over an existing installation
set -euo pipefail

REALITY_PORT="${TOVRIN_REALITY_PORT:-443}"
HY2_PORT="${TOVRIN_HY2_PORT:-51820}"
SNI="${TOVRIN_SNI:-www.microsoft.com}"
FORCE="${TOVRIN_FORCE:-0}"
MANIFEST_DIR="/etc/tovrin"
MANIFEST_FILE="${MANIFEST_DIR}/manifest.json"

XRAY_RELEASE_API="https://api.github.com/repos/XTLS/Xray-core/releases/latest"
XRAY_DOWNLOAD_BASE="https://github.com/XTLS/Xray-core/releases/download"
HYSTERIA_RELEASE_API="https://api.github.com/repos/apernet/hysteria/releases/latest"
HYSTERIA_DOWNLOAD_BASE="https://github.com/apernet/hysteria/releases/download"
IPV4_ECHO_URL="https://api.ipify.org"

log() { echo "[tovrin] $*"; }
die() {
  echo "[tovrin][ERROR] $*" >&2
  exit 1
}

check_settings() {
  local port
  for port in "$REALITY_PORT" "$HY2_PORT"; do
    if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
      die "Invalid port: ${port}"
    fi
  done
  if ! [[ "$SNI" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]]; then
    die "Invalid TOVRIN_SNI: ${SNI}"
  fi
}

# Root, or a rerun through password-less sudo. Only this script's own
# settings cross over: the caller's environment stays behind.
ensure_root() {
  if [[ "$(id -u)" -eq 0 ]]; then
    return 0
  fi
  local self="${BASH_SOURCE[0]:-}"
  if [[ -n "$self" && -f "$self" ]] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    exec sudo -n /usr/bin/env -i \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 \
      TOVRIN_REALITY_PORT="$REALITY_PORT" TOVRIN_HY2_PORT="$HY2_PORT" \
      TOVRIN_SNI="$SNI" TOVRIN_FORCE="$FORCE" \
      /bin/bash "$(readlink -f "$self")" "$@"
  fi
  die "Root or passwordless sudo is required to provision this server."
}

detect_platform() {
  [[ -r /etc/os-release ]] || die "Cannot read /etc/os-release."
  local id
  id="$(awk -F= '$1 == "ID" { gsub(/"/, "", $2); print $2; exit }' /etc/os-release)"
  case "$id" in
    ubuntu | debian) ;;
    *) die "Unsupported system: ${id:-unknown} (Ubuntu 22.04/24.04 or Debian 12 required)." ;;
  esac
  case "$(uname -m)" in
    x86_64 | amd64)
      XRAY_ARCH="64"
      HY_ARCH="amd64"
      ;;
    aarch64 | arm64)
      XRAY_ARCH="arm64-v8a"
      HY_ARCH="arm64"
      ;;
    *) die "Unsupported architecture: $(uname -m)" ;;
  esac
}

print_manifest() {
  echo "TOVRIN_MANIFEST_BEGIN"
  cat "$MANIFEST_FILE"
  echo "TOVRIN_MANIFEST_END"
}

tcp_port_busy() { [[ -n "$(ss -H -ltn "sport = :$1")" ]]; }
udp_port_busy() { [[ -n "$(ss -H -lun "sport = :$1")" ]]; }

check_ports() {
  if tcp_port_busy "$REALITY_PORT"; then
    if [[ "$REALITY_PORT" == "443" ]] && ! tcp_port_busy 8443; then
      log "TCP port 443 is in use; REALITY takes 8443."
      REALITY_PORT=8443
    else
      die "TCP port ${REALITY_PORT} is already in use."
    fi
  fi
  if udp_port_busy "$HY2_PORT"; then
    die "UDP port ${HY2_PORT} is already in use."
  fi
}

install_packages() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq curl unzip openssl jq ca-certificates >/dev/null
}

enable_bbr() {
  if [[ "$(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || true)" != "bbr" ]]; then
    printf 'net.core.default_qdisc=fq\nnet.ipv4.tcp_congestion_control=bbr\n' \
      >/etc/sysctl.d/99-tovrin-bbr.conf
    sysctl --system >/dev/null || true
  fi
}

download() {
  curl -fsSL --proto '=https' --proto-redir '=https' --retry 3 --max-time 300 -o "$2" "$1" ||
    die "Download failed: $1"
}

latest_tag() {
  curl -fsSL --proto '=https' --max-time 30 "$1" | jq -r '.tag_name // empty'
}

# The SHA-256 line of an OpenSSL digest file ("SHA2-256= <hex>" or "SHA256= <hex>").
sha256_from_dgst() {
  awk '/^SHA(2-)?256= *[0-9A-Fa-f]+[ \t\r]*$/ { sub(/^[^=]*= */, ""); sub(/[ \t\r]+$/, ""); print tolower($0); exit }' "$1"
}

# The checksum of one file in a sha256sum-style list ("<hex>  [dir/]name").
sha256_from_list() {
  awk -v want="$2" '{ name = $2; sub(/^\*/, "", name); sub(/^.*\//, "", name); sub(/\r$/, "", name)
    if (name == want) { print tolower($1); exit } }' "$1"
}

# Refuses a file whose SHA-256 is not the published one.
verify_sha256() {
  local file="$1" expected="${2:-}" actual
  expected="${expected,,}"
  [[ "$expected" =~ ^[0-9a-f]{64}$ ]] || die "No published SHA-256 checksum for $(basename "$file")."
  actual="$(sha256sum "$file" | awk '{ print $1 }')"
  [[ "$actual" == "$expected" ]] ||
    die "Checksum mismatch for $(basename "$file"): expected ${expected}, got ${actual}."
  log "Checksum verified: $(basename "$file")"
}

install_xray() {
  XRAY_TAG="$(latest_tag "$XRAY_RELEASE_API")"
  [[ "$XRAY_TAG" =~ ^v[0-9A-Za-z._-]+$ ]] || die "Could not read the latest Xray-core release."
  local asset="Xray-linux-${XRAY_ARCH}.zip"
  log "Installing Xray-core ${XRAY_TAG}"
  download "${XRAY_DOWNLOAD_BASE}/${XRAY_TAG}/${asset}" "${WORK_DIR}/${asset}"
  download "${XRAY_DOWNLOAD_BASE}/${XRAY_TAG}/${asset}.dgst" "${WORK_DIR}/${asset}.dgst"
  verify_sha256 "${WORK_DIR}/${asset}" "$(sha256_from_dgst "${WORK_DIR}/${asset}.dgst")"
  unzip -q -o "${WORK_DIR}/${asset}" -d "${WORK_DIR}/xray"
  install -m 755 "${WORK_DIR}/xray/xray" /usr/local/bin/xray
  install -d -m 755 /usr/local/share/xray
  local f
  for f in geoip.dat geosite.dat; do
    if [[ -f "${WORK_DIR}/xray/${f}" ]]; then
      install -m 644 "${WORK_DIR}/xray/${f}" "/usr/local/share/xray/${f}"
    fi
  done
}

install_hysteria() {
  HY_TAG="$(latest_tag "$HYSTERIA_RELEASE_API")"
  [[ "$HY_TAG" =~ ^app/v[0-9A-Za-z._-]+$ ]] || die "Could not read the latest Hysteria release."
  local asset="hysteria-linux-${HY_ARCH}"
  log "Installing Hysteria ${HY_TAG}"
  download "${HYSTERIA_DOWNLOAD_BASE}/${HY_TAG}/${asset}" "${WORK_DIR}/${asset}"
  download "${HYSTERIA_DOWNLOAD_BASE}/${HY_TAG}/hashes.txt" "${WORK_DIR}/hashes.txt"
  verify_sha256 "${WORK_DIR}/${asset}" "$(sha256_from_list "${WORK_DIR}/hashes.txt" "$asset")"
  install -m 755 "${WORK_DIR}/${asset}" /usr/local/bin/hysteria
}

generate_credentials() {
  UUID="$(/usr/local/bin/xray uuid)"
  local keys
  keys="$(/usr/local/bin/xray x25519)"
  PRIVATE_KEY="$(printf '%s\n' "$keys" | awk -F': *' 'tolower($1) ~ /^private ?key/ { print $2; exit }')"
  PUBLIC_KEY="$(printf '%s\n' "$keys" | awk -F': *' 'tolower($1) ~ /^(public ?key|password)/ { print $2; exit }')"
  [[ -n "$UUID" && -n "$PRIVATE_KEY" && -n "$PUBLIC_KEY" ]] || die "Xray did not produce the REALITY keys."
  SHORT_ID="$(openssl rand -hex 8)"
  HY2_PASSWORD="$(openssl rand -base64 24 | tr -dc 'A-Za-z0-9' | cut -c1-28)"

  install -d -m 755 /etc/hysteria
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=${SNI}" -keyout /etc/hysteria/server.key -out /etc/hysteria/server.crt 2>/dev/null
  chmod 600 /etc/hysteria/server.key
  SHA256_PIN="$(openssl x509 -in /etc/hysteria/server.crt -noout -fingerprint -sha256 |
    cut -d= -f2 | tr -d ':' | tr 'A-F' 'a-f')"
}

# Creates the file with mode 600 before anything is written into it.
write_private() {
  install -m 600 /dev/null "$1"
  cat >"$1"
}

write_xray_config() {
  install -d -m 755 /etc/xray
  jq -n --arg uuid "$UUID" --arg sni "$SNI" --arg key "$PRIVATE_KEY" --arg sid "$SHORT_ID" \
    --argjson port "$REALITY_PORT" '{
      log: {loglevel: "warning"},
      inbounds: [{
        tag: "vless-reality",
        listen: "0.0.0.0",
        port: $port,
        protocol: "vless",
        settings: {clients: [{id: $uuid, flow: "xtls-rprx-vision"}], decryption: "none"},
        streamSettings: {
          network: "tcp",
          security: "reality",
          realitySettings: {
            dest: ($sni + ":443"),
            serverNames: [$sni],
            privateKey: $key,
            shortIds: [$sid]
          }
        },
        sniffing: {enabled: true, destOverride: ["http", "tls", "quic"]}
      }],
      outbounds: [{protocol: "freedom", tag: "direct"}, {protocol: "blackhole", tag: "block"}]
    }' | write_private /etc/xray/config.json
}

write_hysteria_config() {
  write_private /etc/hysteria/server.yaml <<EOF
listen: :${HY2_PORT}
tls:
  cert: /etc/hysteria/server.crt
  key: /etc/hysteria/server.key
auth:
  type: password
  password: "${HY2_PASSWORD}"
masquerade:
  type: proxy
  proxy:
    url: "https://${SNI}/"
    rewriteHost: true
EOF
}

install_services() {
  cat >/etc/systemd/system/xray-vless.service <<'EOF'
[Unit]
Description=tovrin VLESS REALITY (Xray-core)
After=network-online.target
Wants=network-online.target

[Service]
Environment=XRAY_LOCATION_ASSET=/usr/local/share/xray
ExecStart=/usr/local/bin/xray run -config /etc/xray/config.json
Restart=on-failure
RestartSec=3
LimitNOFILE=65536

[Install]
WantedBy=multi-user.target
EOF
  cat >/etc/systemd/system/hysteria-server.service <<'EOF'
[Unit]
Description=tovrin Hysteria 2
After=network-online.target
Wants=network-online.target

[Service]
ExecStart=/usr/local/bin/hysteria server -c /etc/hysteria/server.yaml
Restart=on-failure
RestartSec=3
LimitNOFILE=65536

[Install]
WantedBy=multi-user.target
EOF
  systemctl daemon-reload
  systemctl enable xray-vless.service hysteria-server.service >/dev/null
  systemctl restart xray-vless.service hysteria-server.service
}

open_firewall() {
  if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q '^Status: active'; then
    ufw allow "${REALITY_PORT}/tcp" >/dev/null
    ufw allow "${HY2_PORT}/udp" >/dev/null
  fi
}

public_ipv4() {
  local ip
  ip="$(curl -4 -fsS --max-time 8 "$IPV4_ECHO_URL" 2>/dev/null || true)"
  if [[ "$ip" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]]; then
    echo "$ip"
  else
    hostname -I 2>/dev/null | awk '{ print $1 }'
  fi
}

write_manifest() {
  install -d -m 755 "$MANIFEST_DIR"
  jq -n \
    --arg at "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    --arg ip "$(public_ipv4)" \
    --argjson rport "$REALITY_PORT" --arg uuid "$UUID" --arg pub "$PUBLIC_KEY" \
    --arg sid "$SHORT_ID" --arg sni "$SNI" \
    --argjson hport "$HY2_PORT" --arg hpw "$HY2_PASSWORD" --arg pin "$SHA256_PIN" \
    --arg xv "$XRAY_TAG" --arg hv "$HY_TAG" '{
      managed_by: "tovrin",
      version: "0.1.0",
      provisioned_at: $at,
      server_ip: $ip,
      reality: {port: $rport, uuid: $uuid, public_key: $pub, short_id: $sid, sni: $sni,
                flow: "xtls-rprx-vision"},
      hysteria2: {port: $hport, password: $hpw, sni: $sni, sha256_pin: $pin},
      xray_version: $xv,
      hysteria_version: $hv
    }' | write_private "$MANIFEST_FILE"
}

main() {
  check_settings
  ensure_root "$@"
  detect_platform

  if [[ -f "$MANIFEST_FILE" && "$FORCE" != "1" ]]; then
    log "Already installed; set TOVRIN_FORCE=1 to reinstall."
    local svc
    for svc in xray-vless hysteria-server; do
      systemctl is-active --quiet "$svc" || systemctl restart "$svc" || true
    done
    print_manifest
    exit 0
  fi

  check_ports
  install_packages
  enable_bbr

  WORK_DIR="$(mktemp -d)"
  trap 'rm -rf "$WORK_DIR"' EXIT
  install_xray
  install_hysteria

  generate_credentials
  write_xray_config
  write_hysteria_config
  install_services
  open_firewall
  write_manifest

  log "xray-vless: $(systemctl is-active xray-vless || true)"
  log "hysteria-server: $(systemctl is-active hysteria-server || true)"
  print_manifest
}

# Provision only when run (as a file or from a pipe), never when sourced.
if ! (return 0 2>/dev/null); then
  main "$@"
fi
)SH";

}  // namespace templates::text
