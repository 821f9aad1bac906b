set(MODULE_SOURCES sysproxy_json.cpp sysproxy_services.cpp sysproxy_state.cpp sysproxy_takeover.cpp)
