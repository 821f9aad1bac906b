# The application context (generated from app/ and the panel's build) and the
# tovrin executable. Without the panel's build output there is nothing to
# embed: run `make panel` (make build and make test do).
set(TOVRIN_APP_DIR ${CMAKE_SOURCE_DIR}/app)
file(READ ${TOVRIN_APP_DIR}/app.json _app_json)
string(JSON _dist GET ${_app_json} build frontendDist)
get_filename_component(TOVRIN_WEB_DIST ${TOVRIN_APP_DIR}/${_dist} ABSOLUTE)

if(NOT EXISTS ${TOVRIN_WEB_DIST}/index.html)
  message(WARNING "No panel build in ${TOVRIN_WEB_DIST}: the tovrin app is not built (run `make panel`).")
  return()
endif()

set(TOVRIN_APP_CONTEXT_CPP ${CMAKE_BINARY_DIR}/generated/app_context_data.cpp)
file(GLOB TOVRIN_APP_INPUTS ${TOVRIN_APP_DIR}/*.json ${TOVRIN_APP_DIR}/capabilities/*.json
  ${TOVRIN_APP_DIR}/icons/32x32.png)
add_custom_command(OUTPUT ${TOVRIN_APP_CONTEXT_CPP}
  COMMAND tovrin-app-context-gen --app-dir ${TOVRIN_APP_DIR} --version ${PROJECT_VERSION}
          --out ${TOVRIN_APP_CONTEXT_CPP}
  DEPENDS tovrin-app-context-gen ${TOVRIN_APP_INPUTS} ${TOVRIN_WEB_DIST}/index.html
  COMMENT "Application context from app/ and the panel build"
  VERBATIM)

add_library(tovrin_app_context STATIC ${TOVRIN_APP_CONTEXT_CPP})
target_include_directories(tovrin_app_context PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tovrin_app_context PUBLIC tovrin_shell)

set(MODULE_SOURCES)
include(startup/sources.cmake)
list(TRANSFORM MODULE_SOURCES PREPEND startup/)
add_executable(tovrin main.cpp ${MODULE_SOURCES})
target_compile_options(tovrin PRIVATE ${TOVRIN_WARNINGS})
target_link_libraries(tovrin PRIVATE tovrin_core tovrin_shell tovrin_app_context)
set_target_properties(tovrin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOVRIN_BIN_DIR})
add_dependencies(tovrin tovrin_standins)
