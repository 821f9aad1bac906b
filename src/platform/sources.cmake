set(MODULE_SOURCES
  child_process.cpp child_process_${TOVRIN_OS}.cpp
  current_exe.cpp current_exe_${TOVRIN_OS}.cpp
  endpoints.cpp endpoints_${TOVRIN_OS}.cpp
  host.cpp host_${TOVRIN_OS}.cpp
  process_identity_${TOVRIN_OS}.cpp
  socket.cpp socket_${TOVRIN_OS}.cpp
  http_client.cpp process.cpp runtime.cpp)
