set(MODULE_SOURCES env_guard.cpp env_guard_timezone.cpp env_guard_webrtc.cpp)
