# tovrin kill switch for Windows (PowerShell, run as administrator).
# Firewall rule group: Tovrin-KillSwitch
#   Relay VPS address:    2001:db8::7
#   REALITY port (TCP):   8443
#   Hysteria2 port (UDP): 51820
#   Engine executable:    mihomo.exe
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
New-NetFirewallRule -DisplayName "Tovrin Allow Dedicated VPS REALITY" -Group $GroupName -Direction Outbound -Action Allow -RemoteAddress "2001:db8::7" -Protocol TCP -RemotePort 8443 | Out-Null
New-NetFirewallRule -DisplayName "Tovrin Allow Dedicated VPS Hysteria2" -Group $GroupName -Direction Outbound -Action Allow -RemoteAddress "2001:db8::7" -Protocol UDP -RemotePort 51820 | Out-Null
New-NetFirewallRule -DisplayName "Tovrin Block Direct QUIC Leak" -Group $GroupName -Direction Outbound -Action Block -Protocol UDP -RemotePort 443 | Out-Null
Write-Output "ENABLED"
