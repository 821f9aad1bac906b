// Readers of the macOS tools' output, fed the formats the tools print.

#include "sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using sysproxy::MacProxyEntry;
using sysproxy::SavedSystemProxy;
using sysproxy::ServicePair;

namespace {

// Every Enable key here is 0, so nothing yields a server and the parse gives enable 0 with an
// empty server. The two exception entries still join with ";" into the override, so a host with no
// proxy keeps its bypass list in the summary.
constexpr std::string_view kScutilDefault =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : 169.254/16\n"
    "  }\n"
    "  FTPPassive : 1\n"
    "  HTTPEnable : 0\n"
    "  HTTPSEnable : 0\n"
    "  ProxyAutoConfigEnable : 0\n"
    "  SOCKSEnable : 0\n"
    "}\n";

constexpr std::string_view kScutilOurs =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : 127.0.0.1\n"
    "    1 : localhost\n"
    "  }\n"
    "  FTPPassive : 1\n"
    "  HTTPEnable : 1\n"
    "  HTTPPort : 17890\n"
    "  HTTPProxy : 127.0.0.1\n"
    "  HTTPSEnable : 1\n"
    "  HTTPSPort : 17890\n"
    "  HTTPSProxy : 127.0.0.1\n"
    "  ProxyAutoConfigEnable : 0\n"
    "  SOCKSEnable : 1\n"
    "  SOCKSPort : 17890\n"
    "  SOCKSProxy : 127.0.0.1\n"
    "}\n";

// A scoped dictionary repeats keys: the later ones win, and every exception
// list adds its entries.
constexpr std::string_view kScutilScoped =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "  }\n"
    "  HTTPEnable : 1\n"
    "  HTTPPort : 8080\n"
    "  HTTPProxy : proxy.corp\n"
    "  __SCOPED__ : <dictionary> {\n"
    "    en0 : <dictionary> {\n"
    "      ExceptionsList : <array> {\n"
    "        0 : 10.0.0.0/8\n"
    "      }\n"
    "      HTTPEnable : 1\n"
    "      HTTPPort : 3128\n"
    "      HTTPProxy : scoped.corp\n"
    "    }\n"
    "  }\n"
    "}\n";

}  // namespace

// read_port keeps "not a port" apart from a real 0, while parse_port folds every failure into 0;
// each case checks both through value_or(0). For example "65536" gives nullopt and 0, and "0"
// gives 0 from both. The cases allow at most one leading plus, digits only, no spaces and any
// leading zeros ("00080" is 80). A 20-digit string must fail rather than wrap into range.
TEST(ParsePort, DecimalWithOptionalPlus) {
    struct Case {
        std::string_view text;
        std::optional<uint16_t> port;  // none: not a port
    };
    constexpr auto no = std::nullopt;
    const std::array cases = {
        Case{"8080", 8080},   Case{"+8080", 8080}, Case{"0", 0},
        Case{"65535", 65535}, Case{"00080", 80},   Case{"65536", no},
        Case{"70000", no},    Case{"-1", no},      Case{"80a", no},
        Case{"", no},         Case{"+", no},       Case{"++80", no},
        Case{" 80", no},      Case{"abc", no},     Case{"99999999999999999999", no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(sysproxy::read_port(c.text), c.port);
        EXPECT_EQ(sysproxy::parse_port(c.text), c.port.value_or(0));
    }
}

// The cases show an order of web, then secure web, then SOCKS. A kind counts only when its Enable
// value trims to exactly "1", its port reads as a nonzero number and its host line is present; the
// first such kind gives "host:port". For example, in "web port 0 passes to SOCKS" HTTP is on but
// its port is 0 and HTTPS is absent, so the answer is "s:1080". Keys are case-sensitive, and a
// host with colons is kept whole before ":port".
TEST(ParseScutilProxy, Outputs) {
    struct Case {
        const char* name;
        std::string_view text;
        // Braced as proxy_enable, proxy_server, proxy_override, the same three keys the summary
        // backup is written with.
        SavedSystemProxy want;
    };
    const std::array cases = {
        Case{"default host", kScutilDefault, {0, "", "*.local;169.254/16"}},
        Case{"ours", kScutilOurs, {1, "127.0.0.1:17890", "127.0.0.1;localhost"}},
        Case{"scoped repeats", kScutilScoped, {1, "scoped.corp:3128", "*.local;10.0.0.0/8"}},
        Case{"secure web when web is off",
             "HTTPEnable : 0\nHTTPPort : 8080\nHTTPProxy : a\n"
             "HTTPSEnable : 1\nHTTPSPort : 7890\nHTTPSProxy : 127.0.0.1\n",
             {1, "127.0.0.1:7890", ""}},
        Case{"web port 0 passes to SOCKS",
             "HTTPEnable : 1\nHTTPPort : 0\nHTTPProxy : a\nSOCKSEnable : 1\n"
             "SOCKSPort : 1080\nSOCKSProxy : s\n",
             {1, "s:1080", ""}},
        Case{"web without host passes to secure web",
             "HTTPEnable : 1\nHTTPPort : 80\nHTTPSEnable : 1\nHTTPSPort : 443\nHTTPSProxy : h\n",
             {1, "h:443", ""}},
        Case{"enable value trimmed",
             "HTTPEnable : 1   \nHTTPPort : 80\nHTTPProxy : h\n",
             {1, "h:80", ""}},
        Case{"enable true is not 1",
             "HTTPEnable : true\nHTTPPort : 80\nHTTPProxy : h\n",
             {0, "", ""}},
        Case{"port with plus",
             "SOCKSEnable : 1\nSOCKSPort : +1080\nSOCKSProxy : h\n",
             {1, "h:1080", ""}},
        Case{"keys are case-sensitive",
             "httpenable : 1\nHTTPPort : 80\nHTTPProxy : h\n",
             {0, "", ""}},
        Case{"host with colons kept whole",
             "HTTPEnable : 1\nHTTPPort : 80\nHTTPProxy : ::1\n",
             {1, "::1:80", ""}},
        Case{"exceptions line without < opens nothing",
             "ExceptionsList : none\n0 : *.local\nHTTPEnable : 1\nHTTPPort : 80\nHTTPProxy : h\n",
             {1, "h:80", ""}},
        Case{"empty entries skipped, lines without colon skipped",
             "ExceptionsList : <array> {\n0 :\nno colon\n1 : a:b\n}\n",
             {0, "", "a:b"}},
        Case{"CRLF line ends",
             "<dictionary> {\r\n  HTTPEnable : 1\r\n  HTTPPort : 80\r\n  HTTPProxy : h\r\n}\r\n",
             {1, "h:80", ""}},
        Case{"empty output", "", {0, "", ""}},
        Case{"garbage", "\xff\xfe not a dictionary {{{", {0, "", ""}},
    };
    // An ExceptionsList line without "<" opens no list, so a later "0 : *.local" is not collected.
    // Inside a list, empty entries and lines without a colon are dropped, and only the text after
    // the first " : " is kept ("a:b").
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysproxy::parse_scutil_proxy(c.text), c.want);
    }
}

TEST(PointsToPort, SubstringOfLoopbackOrLocalhost) {
    struct Case {
        SavedSystemProxy proxy;
        bool want;
    };
    const std::array cases = {
        Case{{1, "127.0.0.1:17890", ""}, true},  Case{{1, "localhost:17890", ""}, true},
        Case{{1, "LOCALHOST:17890", ""}, false}, Case{{1, "127.0.0.1:7890", ""}, false},
        Case{{0, "127.0.0.1:17890", ""}, false}, Case{{1, "", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy.proxy_server + " enable=" + std::to_string(c.proxy.proxy_enable));
        EXPECT_EQ(sysproxy::points_to_port(c.proxy, 17890), c.want);
    }
}

// A header "(digits) name" sets a pending service, and the next "(Hardware Port: ..., Device:
// dev)" line pairs it with a nonempty device. Disabled "(*)" headers and the VPN with an empty
// device add nothing. A second header replaces a pending one, so "(1) First" is lost. "()" clears
// the pending service, while "(2)" with no name leaves it in place.
TEST(ParseServiceOrder, Listings) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<ServicePair> want;
    };
    const std::array cases = {
        Case{"real listing",
             "An asterisk (*) denotes that a network service is disabled.\n"
             "(1) Wi-Fi\n"
             "(Hardware Port: Wi-Fi, Device: en0)\n"
             "\n"
             "(2) Thunderbolt Bridge\n"
             "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n"
             "\n"
             "(*) Bluetooth PAN\n"
             "(Hardware Port: Bluetooth PAN, Device: en6)\n"
             "\n"
             "(4) Mesh VPN\n"
             "(Hardware Port: com.example.vpn, Device: )\n"
             "\n"
             "(12) USB 10/100/1000 LAN\n"
             "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n",
             {{"Wi-Fi", "en0"}, {"Thunderbolt Bridge", "bridge0"}, {"USB 10/100/1000 LAN", "en7"}}},
        Case{"disabled service yields nothing",
             "(1) Ethernet\n(Hardware Port: Ethernet, Device: en0)\n(*) Wi-Fi\n"
             "(Hardware Port: Wi-Fi, Device: en1)\n",
             {{"Ethernet", "en0"}}},
        Case{"header without device line is dropped",
             "(1) First\n(2) Second\n(Hardware Port: X, Device: en1)\n",
             {{"Second", "en1"}}},
        Case{"() clears the pending service", "(1) A\n()\n(Hardware Port: A, Device: en0)\n", {}},
        Case{"number with empty name keeps the pending one",
             "(1) A\n(2)\n(Hardware Port: A, Device: en0)\n",
             {{"A", "en0"}}},
        Case{"device of blanks and brackets records nothing",
             "(1) A\n(Hardware Port: A, Device:   ))\n(Hardware Port: A, Device: en0)\n",
             {}},
        Case{"non-digit number is not a header", "(1a) A\n(Hardware Port: A, Device: en0)\n", {}},
        Case{"indented and CRLF",
             "  (1) Wi-Fi  \r\n  (Hardware Port: Wi-Fi, Device: en0)  \r\n",
             {{"Wi-Fi", "en0"}}},
        Case{"name with brackets",
             "(3) iPhone (USB)\n(Hardware Port: iPhone USB, Device: en8)\n",
             {{"iPhone (USB)", "en8"}}},
        Case{"empty", "", {}},
        Case{"unrelated text", "** Error: The parameters were not valid.\n", {}},
    };
    // In "device of blanks and brackets", the bad device line records nothing, and the later good
    // line for A records nothing either, so the bad line also leaves no pending service behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysproxy::parse_service_order(c.text), c.want);
    }
}

// The value comes from the first "interface:" line whose value is nonempty after trimming, so a
// blank one is passed over. A capitalised key or route's error text gives nullopt, which sends the
// choice of services to its later passes.
TEST(ParseDefaultInterface, RouteOutputs) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<std::string> want;
    };
    const std::array cases = {
        Case{"real output",
             "   route to: default\n"
             "destination: default\n"
             "       mask: default\n"
             "    gateway: 192.168.1.1\n"
             "  interface: en0\n"
             "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n",
             "en0"},
        Case{"tunnel without gateway", "destination: default\n  interface: utun4\n", "utun4"},
        Case{"empty interface line skipped", "  interface:   \n  interface: en1\n", "en1"},
        Case{"case-sensitive key", "  Interface: en0\n", std::nullopt},
        Case{"no interface line", "route: writing to routing socket: not in table\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysproxy::parse_default_interface(c.text), c.want);
    }
}

// An interface is active only with both a "status: active" line and an IPv4 "inet" line. An inet6
// address alone, an inactive status, or an address without any status line all give false.
TEST(IsActiveInterfaceOutput, NeedsStatusAndIpv4) {
    struct Case {
        const char* name;
        std::string_view text;
        bool want;
    };
    constexpr std::array cases = {
        Case{"active with IPv4",
             "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
             "\tether a4:83:e7:00:00:01\n"
             "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x6\n"
             "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
             "\tstatus: active\n",
             true},
        Case{"active with IPv6 only",
             "en1: flags=8863<UP> mtu 1500\n\tinet6 fe80::2%en1 prefixlen 64\n\tstatus: active\n",
             false},
        Case{"inactive", "en2: flags=8822<BROADCAST> mtu 1500\n\tstatus: inactive\n", false},
        Case{"address but no status", "en3: flags=8863<UP> mtu 1500\n\tinet 10.0.0.2\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysproxy::is_active_interface_output(c.text), c.want);
    }
}

// In the first case, Wi-Fi comes first because it is on the default device en0. Then every pair on
// a lowercase "en" device is asked in list order, so en7 and then en0 are asked, and Ethernet is
// added as active. Services are listed once even when repeated, yet each pair is asked again with
// nothing cached. A default on utun3 that no service uses falls through to the en pass.
TEST(ChooseTargetServices, PassesAndFallbacks) {
    struct Case {
        const char* name;
        std::vector<ServicePair> pairs;
        std::optional<std::string> default_interface;
        std::vector<std::string> active;
        std::vector<std::string> want;
        std::vector<std::string> asked;  // ifconfig queries in order
    };
    // When the passes find nothing, one service is picked: one named exactly Wi-Fi in any letter
    // case, or the first whose device is not a bridge, or else the first pair. "Wi-Fi 2" and "My
    // Wi-Fi" do not count as Wi-Fi. With no pairs the result is empty and nothing is asked.
    const std::vector<Case> cases = {
        {"default route first, then active en",
         {{"Ethernet", "en7"}, {"Wi-Fi", "en0"}},
         "en0",
         {"en0", "en7"},
         {"Wi-Fi", "Ethernet"},
         {"en7", "en0"}},
        {"default route on a tunnel no service uses",
         {{"Wi-Fi", "en0"}, {"Bridge", "bridge0"}},
         "utun3",
         {"en0"},
         {"Wi-Fi"},
         {"en0"}},
        {"two services on the default device, each once",
         {{"A", "en0"}, {"B", "en0"}, {"A", "en0"}},
         "en0",
         {"en0"},
         {"A", "B"},
         {"en0", "en0", "en0"}},
        {"only en devices are asked, case-sensitively",
         {{"Bridge", "bridge0"}, {"Tether", "EN5"}, {"Ethernet", "en1"}},
         std::nullopt,
         {"bridge0", "EN5"},
         {"Tether"},
         {"en1"}},
        {"fallback: Wi-Fi in any case",
         {{"Bridge", "bridge0"}, {"wi-fi", "en0"}},
         std::nullopt,
         {},
         {"wi-fi"},
         {"en0"}},
        {"fallback: first not on a bridge",
         {{"Bridge", "bridge0"}, {"Ethernet", "en1"}, {"Other", "en2"}},
         std::nullopt,
         {},
         {"Ethernet"},
         {"en1", "en2"}},
        {"fallback: only bridges gives the first",
         {{"Bridge A", "bridge0"}, {"Bridge B", "bridge1"}},
         std::nullopt,
         {},
         {"Bridge A"},
         {}},
        {"Wi-Fi must match whole",
         {{"Bridge", "bridge0"}, {"Wi-Fi 2", "bridge1"}, {"My Wi-Fi", "bridge2"}},
         std::nullopt,
         {},
         {"Bridge"},
         {}},
        {"no pairs", {}, "en0", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // The callback records every device it is asked about, in order, and answers from the
        // case's active list. This lets the test check which devices are queried, not only which
        // services are chosen.
        auto got = sysproxy::choose_target_services(c.pairs, c.default_interface,
                                                    [&](const std::string& device) {
                                                        asked.push_back(device);
                                                        for (const auto& a : c.active)
                                                            if (a == device) return true;
                                                        return false;
                                                    });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(asked, c.asked);
    }
}

// Fields are braced as enabled, server and port. Enabled is true only for "yes" in any letter
// case, not "yess". The port is read as parse_port reads it, so a bad or too large port is 0. The
// server keeps everything after the first ": ", and the last line of a key wins. Any text that
// matches no key leaves the default off entry.
TEST(ParseProxyEntry, GetterOutputs) {
    struct Case {
        const char* name;
        std::string_view text;
        MacProxyEntry want;
    };
    const std::array cases = {
        Case{"never set",
             "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n",
             {false, "", 0}},
        Case{"ours",
             "Enabled: Yes\nServer: 127.0.0.1\nPort: 17890\nAuthenticated Proxy Enabled: 0\n",
             {true, "127.0.0.1", 17890}},
        Case{"YES in capitals", "Enabled: YES\nServer: h\nPort: 80\n", {true, "h", 80}},
        Case{"yes with more letters", "Enabled: yess\n", {false, "", 0}},
        Case{"port with plus", "Port: +8080\n", {false, "", 8080}},
        Case{"port not a number", "Port: abc\n", {false, "", 0}},
        Case{"port too large", "Port: 70000\n", {false, "", 0}},
        Case{"server keeps later colons", "Server: fe80::1\n", {false, "fe80::1", 0}},
        Case{"last line of a key wins",
             "Server: a\nServer: b\nEnabled: Yes\nEnabled: No\n",
             {false, "b", 0}},
        Case{"keys are case-sensitive", "enabled: Yes\nserver: h\n", {false, "", 0}},
        Case{"error text",
             "Foo is not a recognized network service.\n** Error: The parameters "
             "were not valid.\n",
             {false, "", 0}},
        Case{"CRLF", "Enabled: Yes\r\nServer: h\r\nPort: 1\r\n", {true, "h", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysproxy::parse_proxy_entry(c.text), c.want);
    }
}

// Each nonblank line, trimmed of spaces, tabs and CR, is one entry, and repeats are kept. Only the
// exact sentence starting "There aren't any bypass domains set" means an empty list; a lowercase
// "there" is taken as an entry.
TEST(ParseBypassDomains, GetterOutputs) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<std::string> want;
    };
    const std::array cases = {
        Case{"list", "*.local\n169.254/16\n", {"*.local", "169.254/16"}},
        Case{"none", "There aren't any bypass domains set on Wi-Fi.\n", {}},
        Case{"blank lines and padding", "\n  a.example  \n\n\tb\r\n", {"a.example", "b"}},
        Case{"repeats kept", "a\na\n", {"a", "a"}},
        Case{"sentence is case-sensitive", "there aren't any\n", {"there aren't any"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysproxy::parse_bypass_domains(c.text), c.want);
    }
}

namespace {

// A getter run read for a backup: what cannot be taken for "off" or "none"
// fails with why.
template <class T>
void expect_read(const tovrin::Result<T>& got, const std::optional<T>& want,
                 const std::string& why) {
    // An ASSERT inside a void helper only returns from the helper, so a failed case ends there and
    // the caller's loop goes on to the next case.
    if (want) {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, *want);
    } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), why);
    }
}

}  // namespace

// The first two fields of ToolOutput are the exit code and the signal; the killed case expects
// signal 9 in its message. A reply counts only with all three of Enabled, Server and Port and a
// valid port. Exit code 4 is accepted when the reply is whole, but a kill rejects even a whole
// reply. Unlike parse_proxy_entry, "Port: 65536" fails here rather than becoming 0, since a saved
// port 0 would switch the user's proxy off at restore.
TEST(GetterRuns, ProxyAnswerIsKnownOnlyWhenWhole) {
    struct Case {
        const char* name;
        platform::ToolOutput run;
        std::optional<MacProxyEntry> want;
        std::string why;
    };
    const std::string answer = "Enabled: Yes\nServer: proxy.corp\nPort: 3128\n";
    const std::vector<Case> cases = {
        {"answer", {0, 0, answer, ""}, MacProxyEntry{true, "proxy.corp", 3128}, ""},
        {"switched off", {0, 0, "Enabled: No\nServer: \nPort: 0\n", ""}, MacProxyEntry{}, ""},
        {"whole answer, failing exit code",
         {4, 0, answer, ""},
         MacProxyEntry{true, "proxy.corp", 3128},
         ""},
        {"nothing printed", {1, 0, "", ""}, std::nullopt, "退出码 1"},
        {"error on standard output",
         {4, 0, "** Error: The parameters were not valid.\n", ""},
         std::nullopt,
         "** Error: The parameters were not valid."},
        {"error on standard error", {4, 0, "", " boom \n"}, std::nullopt, "boom"},
        {"no Enabled line",
         {0, 0, "Server: proxy.corp\nPort: 3128\n", ""},
         std::nullopt,
         "Server: proxy.corp\nPort: 3128"},
        {"no Server line",
         {0, 0, "Enabled: No\nPort: 0\n", ""},
         std::nullopt,
         "Enabled: No\nPort: 0"},
        {"no Port line, failing exit code",
         {1, 0, "Enabled: Yes\nServer: proxy.corp\n", ""},
         std::nullopt,
         "Enabled: Yes\nServer: proxy.corp"},
        {"port not a number",
         {0, 0, "Enabled: Yes\nServer: proxy.corp\nPort: 3128x\n", ""},
         std::nullopt,
         "Enabled: Yes\nServer: proxy.corp\nPort: 3128x"},
        {"port too large",
         {0, 0, "Enabled: Yes\nServer: proxy.corp\nPort: 65536\n", ""},
         std::nullopt,
         "Enabled: Yes\nServer: proxy.corp\nPort: 65536"},
        {"killed after a whole answer", {-1, 9, answer, ""}, std::nullopt, "进程被信号 9 终止"},
    };
    // On failure the reason is the trimmed standard output, or else the trimmed standard error, or
    // else the exit code message, as the "nothing printed" and "error on standard error" cases
    // show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_read(sysproxy::proxy_entry_of(c.run), c.want, c.why);
    }
}

// A bypass list is accepted only from exit code 0 with no line that begins, after trimming, with
// "** Error". Entries with exit code 4 are rejected, and so is an indented error after an entry.
// An entry like "a** Error", where the words do not begin the line, stays an entry. A kill fails
// whatever was printed.
TEST(GetterRuns, BypassListIsKnownOnlyFromARunThatSucceededWithoutAnError) {
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        platform::ToolOutput run;
        std::optional<List> want;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"entries", {0, 0, "*.corp\n10.0.0.0/8\n", ""}, List{"*.corp", "10.0.0.0/8"}, ""},
        {"none", {0, 0, "There aren't any bypass domains set on Wi-Fi.\n", ""}, List{}, ""},
        {"entries, failing exit code", {4, 0, "*.corp\n", ""}, std::nullopt, "*.corp"},
        {"error on standard output",
         {4, 0, "** Error: The parameters were not valid.\n", ""},
         std::nullopt,
         "** Error: The parameters were not valid."},
        {"error on standard output, exit code 0",
         {0, 0, "** Error: The parameters were not valid.\n", ""},
         std::nullopt,
         "** Error: The parameters were not valid."},
        {"indented error after an entry, exit code 0",
         {0, 0, "*.corp\n  ** Error: Unable to read.\n", ""},
         std::nullopt,
         "*.corp\n  ** Error: Unable to read."},
        {"entry that only contains the words", {0, 0, "a** Error\n", ""}, List{"a** Error"}, ""},
        {"killed", {-1, 9, "*.corp\n", ""}, std::nullopt, "进程被信号 9 终止"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_read(sysproxy::bypass_domains_of(c.run), c.want, c.why);
    }
}

// Unlike the service-order listing, disabled services are kept here: the leading "*" is dropped
// from "*Bluetooth PAN". The asterisk header line and blank lines are skipped, names are trimmed
// with CR removed, and empty input gives an empty list.
TEST(ParseAllServices, ListingWithDisabledServices) {
    EXPECT_EQ(
        sysproxy::parse_all_services("An asterisk (*) denotes that a network service is disabled.\n"
                                     "Wi-Fi\r\n*Bluetooth PAN\n\n  USB 10/100 LAN  \n"),
        (std::vector<std::string>{"Wi-Fi", "Bluetooth PAN", "USB 10/100 LAN"}));
    EXPECT_TRUE(sysproxy::parse_all_services("").empty());
}

// An entry that points at us keeps what the earlier backup saved for it;
// everything else is saved as it is now.
TEST(MergeServiceBackups, KeepsEarlierEntriesOnlyWhereTheyAreStillOurs) {
    using sysproxy::MacProxyEntry;
    using sysproxy::MacServiceProxyBackup;
    // ours_off is off but at localhost:17890, and it still counts as ours: in the merge, Wi-Fi's
    // SOCKS takes the earlier off entry in its place. The same holds for a bypass list equal to
    // the takeover list, which gives back Wi-Fi's earlier "*.corp".
    const MacProxyEntry ours{true, "127.0.0.1", 17890}, ours_off{false, "localhost", 17890},
        corp{true, "proxy.corp", 3128}, user_new{true, "10.0.0.5", 1080}, off{};
    const std::vector<std::string> takeover(sysproxy::TAKEOVER_BYPASS_DOMAINS.begin(),
                                            sysproxy::TAKEOVER_BYPASS_DOMAINS.end());
    const std::vector<MacServiceProxyBackup> earlier = {
        {"Wi-Fi", corp, corp, off, {"*.corp"}},
        {"Gone", corp, off, off, {}},
        {"Old", corp, off, off, {"x"}},
    };
    const std::vector<MacServiceProxyBackup> now = {
        // A target whose web entry the user has set again by hand.
        {"Wi-Fi", user_new, ours, ours_off, takeover},
        // A new target: nothing earlier.
        {"Ethernet", ours, off, off, takeover},
        // Earlier services that are no longer targets.
        {"Gone", off, off, off, {}},
        {"Old", ours, off, off, {"x"}},
    };
    bool kept = false;
    // The 2 marks the first two entries of now as the targets, and both are always kept. Entries
    // after them survive only when something in them is still ours, and then with the earlier
    // record: Old's web at our port brings back corp. Gone has nothing of ours and is dropped.
    // kept turns true because earlier values were reused.
    const auto merged = sysproxy::merge_service_backups(now, 2, earlier, 17890, kept);
    EXPECT_TRUE(kept);
    const std::vector<MacServiceProxyBackup> want = {
        {"Wi-Fi", user_new, corp, off, {"*.corp"}},
        {"Ethernet", ours, off, off, takeover},
        {"Old", corp, off, off, {"x"}},
    };
    EXPECT_EQ(merged, want);

    kept = true;
    // kept starts true here, so the test shows the merge always writes it. With no earlier backup
    // nothing is reused, kept becomes false, and only the two targets remain, exactly as read now.
    const auto fresh = sysproxy::merge_service_backups(now, 2, {}, 17890, kept);
    EXPECT_FALSE(kept);
    EXPECT_EQ(fresh, (std::vector<MacServiceProxyBackup>{now[0], now[1]}));
}

// A restore killed after putting back a switched-off entry's host and port
// leaves it on there: only that exact host and port, saved as off, is taken
// for the saved entry; anything else is the user's now.
TEST(MergeServiceBackups, EntryLeftOnByACutShortRestoreKeepsItsRecord) {
    using sysproxy::MacProxyEntry;
    using sysproxy::MacServiceProxyBackup;
    struct Case {
        const char* name;
        MacProxyEntry saved, now;
        bool kept;
    };
    const MacProxyEntry corp_off{false, "proxy.corp", 3128};
    const std::vector<Case> cases = {
        {"on at the saved host and port", corp_off, {true, "proxy.corp", 3128}, true},
        {"on at another port", corp_off, {true, "proxy.corp", 3129}, false},
        {"on at another host", corp_off, {true, "proxy.corp2", 3128}, false},
        {"off at the saved host and port", corp_off, corp_off, false},
        {"saved as on", {true, "proxy.corp", 3128}, {true, "proxy.corp", 3128}, false},
        {"saved without a host", {false, "", 0}, {true, "", 0}, false},
    };
    // Built field by field: g++ 12 at -O3 takes the braced temporaries of an
    // initializer list for uninitialized strings.
    const auto wifi = [](const MacProxyEntry& secure_web) {
        // Only secure_web differs from a default backup. Web, SOCKS and the bypass list stay empty
        // and off, so none of them counts as ours, and the secure web entry alone decides kept.
        MacServiceProxyBackup b;
        b.service = "Wi-Fi";
        b.secure_web = secure_web;
        return std::vector<MacServiceProxyBackup>{b};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MacServiceProxyBackup> earlier = wifi(c.saved);
        const std::vector<MacServiceProxyBackup> now = wifi(c.now);
        // kept starts opposite to the expected value, so each case proves the merge sets it rather
        // than leaving it as it was.
        bool kept = !c.kept;
        const auto merged = sysproxy::merge_service_backups(now, 1, earlier, 17890, kept);
        EXPECT_EQ(kept, c.kept);
        ASSERT_EQ(merged.size(), 1u);
        // The saved record is reused only when the saved entry was off with a host, and the entry
        // now is on at that same host and port. An empty host, another host or port, or an entry
        // saved as on all leave the current value in place.
        EXPECT_EQ(merged[0].secure_web, c.kept ? c.saved : c.now);
    }
}
