set(MODULE_SOURCES templates.cpp templates_scripts.cpp templates_text.cpp)
