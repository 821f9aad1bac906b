// The engine configuration templates, their fragments and the host table.
// Listeners stay on 127.0.0.1; the ports must match models.h (a test checks).

#include "templates/templates_text.h"

namespace templates::text {

const HostTable HOSTS = {
    .quic_block = {"claude.ai", "anthropic.com", "cloudflare.com"},
    .ai_dependencies =
        {
            // The AI service: web application, second web domain, short
            // links, user content; then its maker.
            "claude.ai",
            "claude.com",
            "clau.de",
            "claudeusercontent.com",
            "anthropic.com",
            // Sign-in provider.
            "accounts.google.com",
            // Payments.
            "stripe.com",
            "stripe.network",
            // Error telemetry.
            "sentry.io",
            // Feature flags.
            "statsig.com",
            "statsigapi.net",
            // Support chat.
            "intercom.io",
            "intercomcdn.com",
            // Second feature-flag service, analytics, monitoring.
            "launchdarkly.com",
            "segment.io",
            "datadoghq.com",
            // CDN: challenge host, main domain, analytics.
            "challenges.cloudflare.com",
            "cloudflare.com",
            "cloudflareinsights.com",
        },
    .leak_check =
        {
            "net.coffee",  // exit-IP check page
            "ipify.org",   // IPv4 and IPv6 address echo services
            "ipleak.net",
            "browserleaks.com",
            "dnsleaktest.com",
            "whoer.net",
        },
    .overseas =
        {
            "openai.com",
            "chatgpt.com",
            "github.com",
            "githubusercontent.com",
            "google.com",
            "googleapis.com",
            "gstatic.com",
            "npmjs.org",
            "pypi.org",
        },
    .overseas_local_vpn_extra = "ipinfo.io",
    .domestic =
        {
            "cn",
            // Messaging.
            "qq.com",
            "wechat.com",
            "dingtalk.com",
            // Search.
            "baidu.com",
            // Shopping.
            "taobao.com",
            "tmall.com",
            "jd.com",
            // Cloud.
            "aliyun.com",
            "myqcloud.com",
            // Video and social.
            "bilibili.com",
            "weibo.com",
            "douyin.com",
            // Mail portals.
            "163.com",
            "126.com",
            // Phone makers.
            "mi.com",
            "huawei.com",
            // Apple.
            "apple.com",
            "icloud.com",
        },
    .fake_ip_filter = {"*.lan", "*.local", "localhost.ptlogin2.qq.com", "time.*.com", "ntp.*.com"},
    .default_nameservers = {"223.5.5.5", "119.29.29.29"},
    .proxy_server_nameserver = "https://223.5.5.5/dns-query",
    .domestic_doh = {"https://223.5.5.5/dns-query", "https://doh.pub/dns-query"},
    .overseas_doh = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"},
    .connectivity_check_url = "https://www.gstatic.com/generate_204",
};

const std::string_view DEDICATED_VPS_TEMPLATE =
    R"(# tovrin engine configuration: dedicated relay VPS.
# Generated at every shield start; edits are overwritten.
mixed-port: 17890
allow-lan: false
bind-address: 127.0.0.1
mode: {{ROUTING_MODE}}
log-level: info
ipv6: false
unified-delay: true
tcp-concurrent: true
find-process-mode: strict
external-controller: 127.0.0.1:19090
secret: "{{API_SECRET}}"

profile:
  store-selected: true
  store-fake-ip: false

# Sniff host names so that domain rules also match connections by address.
sniffer:
  enable: true
  force-dns-mapping: true
  parse-pure-ip: true
  sniff:
    HTTP:
      ports: [80, 8080-8880]
    TLS:
      ports: [443, 8443]
    QUIC:
      ports: [443]

# System-wide capture; the relay VPS itself and private ranges stay outside.
tun:
  enable: true
  stack: mixed
  auto-route: true
  strict-route: true
  auto-detect-interface: true
  dns-hijack:
    - any:53
    - tcp://any:53
  route-exclude-address:
    - 127.0.0.0/8
    - 10.0.0.0/8
    - 172.16.0.0/12
    - 192.168.0.0/16
{{SERVER_IP_ROUTE_EXCLUDE}}

# Overseas names are resolved through AI-SHIELD, domestic ones at home.
dns:
  enable: true
  listen: 127.0.0.1:15353
  ipv6: false
  respect-rules: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter:
{{FAKE_IP_FILTER}}
  default-nameserver:
{{DEFAULT_NAMESERVERS}}
  proxy-server-nameserver:
{{PROXY_SERVER_NAMESERVER}}
  nameserver-policy:
    "geosite:cn,private":
{{DOMESTIC_DOH}}
  nameserver:
{{OVERSEAS_DOH}}

proxies:
  # Primary inbound of the relay VPS.
  - name: "Primary-VLESS-REALITY"
    type: vless
    server: "{{SERVER_IP}}"
    port: {{REALITY_PORT}}
    uuid: "{{REALITY_UUID}}"
    network: tcp
    tls: true
    udp: true
    flow: xtls-rprx-vision
    servername: "{{REALITY_SNI}}"
    reality-opts:
      public-key: "{{REALITY_PUBLIC_KEY}}"
      short-id: "{{REALITY_SHORT_ID}}"
    client-fingerprint: chrome

  # Backup inbound of the relay VPS.
  - name: "Backup-Hysteria2"
    type: hysteria2
    server: "{{SERVER_IP}}"
    port: {{HY2_PORT}}
    password: "{{HY2_PASSWORD}}"
    sni: "{{HY2_SNI}}"
    fingerprint: "{{HY2_SHA256_PIN}}"
    skip-cert-verify: false
{{ISP_PROXY_BLOCK}}
proxy-groups:
  # Same VPS, REALITY first, Hysteria2 when it fails.
  - name: "Auto-Same-VPS"
    type: fallback
    url: "{{CONNECTIVITY_CHECK_URL}}"
    interval: 60
    proxies:
      - "Primary-VLESS-REALITY"
      - "Backup-Hysteria2"

  - name: "VPS-RELAY"
    type: select
    proxies:
      - "Auto-Same-VPS"
      - "Primary-VLESS-REALITY"
      - "Backup-Hysteria2"

  # The AI service and its dependencies.
  - name: "AI-SHIELD"
    type: select
    proxies:
{{AI_SHIELD_PROXIES}}

  # Other overseas traffic.
  - name: "OVERSEAS"
    type: select
    proxies:
{{OVERSEAS_PROXIES}}

  - name: "GLOBAL"
    type: select
    proxies:
      - "AI-SHIELD"
      - "OVERSEAS"

rules:
  # The relay VPS, loopback and private ranges.
{{SERVER_IP_DIRECT_RULE}}
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve

  # No QUIC to the AI service: its TLS over TCP is what the proxies carry.
{{QUIC_RULES}}

  # The AI service and its dependencies.
{{AI_DEPENDENCY_RULES}}

  # Leak checks must see the same exit.
{{LEAK_CHECK_RULES}}

  # Developer and other overseas services.
{{OVERSEAS_RULES}}

  # Domestic traffic goes direct.
{{DOMESTIC_RULES}}
  - GEOIP,CN,DIRECT,no-resolve

  # Everything else.
  - MATCH,OVERSEAS
)";

const std::string_view LOCAL_VPN_TEMPLATE =
    R"(# tovrin engine configuration: local VPN as first hop, static ISP landing as exit.
# Generated at every shield start; edits are overwritten.
mixed-port: 17890
allow-lan: false
bind-address: 127.0.0.1
mode: {{ROUTING_MODE}}
log-level: info
ipv6: false
unified-delay: true
tcp-concurrent: true
external-controller: 127.0.0.1:19090
secret: "{{API_SECRET}}"

profile:
  store-selected: true
  store-fake-ip: false

# The local VPN owns the system tunnel; this engine only serves the system proxy.
tun:
  enable: false

# Overseas names are resolved through AI-SHIELD, domestic ones at home.
dns:
  enable: true
  listen: 127.0.0.1:15353
  ipv6: false
  respect-rules: true
  enhanced-mode: redir-host
  default-nameserver:
{{DEFAULT_NAMESERVERS}}
  proxy-server-nameserver:
{{PROXY_SERVER_NAMESERVER}}
  nameserver-policy:
    "geosite:cn,private":
{{DOMESTIC_DOH}}
  nameserver:
{{OVERSEAS_DOH}}

proxies:
{{LOCAL_VPN_PROXIES_BLOCK}}

proxy-groups:
  # The AI service and its dependencies.
  - name: "AI-SHIELD"
    type: select
    proxies:
      - "Landing-Static-ISP"

  # Other overseas traffic.
  - name: "OVERSEAS"
    type: select
    proxies:
{{OVERSEAS_PROXIES}}

  - name: "GLOBAL"
    type: select
    proxies:
      - "Landing-Static-ISP"
{{GLOBAL_FALLBACK_PROXIES}}

rules:
  # Loopback and private ranges.
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve

  # No QUIC to the AI service: its TLS over TCP is what the proxies carry.
{{QUIC_RULES}}

  # The AI service and its dependencies.
{{AI_DEPENDENCY_RULES}}

  # Leak checks must see the same exit.
{{LEAK_CHECK_RULES}}

  # Developer and other overseas services.
{{OVERSEAS_RULES}}

  # Domestic traffic goes direct.
{{DOMESTIC_RULES}}
  - GEOIP,CN,DIRECT,no-resolve

  # Everything else.
  - MATCH,OVERSEAS
)";

// Starts with an empty line: it follows the second relay-VPS entry.
const std::string_view ISP_ENTRY_DEDICATED_VPS = R"(
  # Static ISP landing: the fixed exit, dialled through the relay VPS.
  - name: "Landing-Static-ISP"
    type: {{ISP_TYPE}}
    server: "{{ISP_SERVER}}"
    port: {{ISP_PORT}}
{{ISP_UDP}}    dialer-proxy: "Auto-Same-VPS"
{{ISP_CREDENTIALS}})";

const std::string_view ISP_ENTRY_LOCAL_VPN =
    R"(  # Static ISP landing: the fixed exit of the AI service.
  - name: "Landing-Static-ISP"
    type: {{ISP_TYPE}}
    server: "{{ISP_SERVER}}"
    port: {{ISP_PORT}}
{{ISP_UDP}}{{ISP_CREDENTIALS}}{{ISP_DIALER}})";

const std::string_view LOCAL_RELAY_ENTRY = R"(
  # The local VPN's proxy port: first hop of every overseas connection.
  - name: "Local-VPN-Relay"
    type: {{RELAY_TYPE}}
    server: "{{RELAY_SERVER}}"
    port: {{RELAY_PORT}}
{{RELAY_UDP}})";

}  // namespace templates::text
