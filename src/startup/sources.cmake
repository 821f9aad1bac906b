set(MODULE_SOURCES startup.cpp core_hooks.cpp)
