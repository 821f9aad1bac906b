set(MODULE_SOURCES local_vpn.cpp local_vpn_tunnel.cpp)
