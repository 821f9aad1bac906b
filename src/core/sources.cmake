set(MODULE_SOURCES
  runtime_state.cpp services.cpp state_ops.cpp status.cpp dispatcher.cpp
  shield_start.cpp shield_stop.cpp lifecycle.cpp
  commands/pending.cpp)
