set(MODULE_SOURCES
  runtime_state.cpp services.cpp state_ops.cpp status.cpp dispatcher.cpp
  shield_start.cpp shield_stop.cpp lifecycle.cpp profile_writes.cpp
  commands/steps.cpp commands/quick_setup.cpp commands/profile_updates.cpp
  commands/diagnostics.cpp commands/check_window.cpp)
