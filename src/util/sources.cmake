set(MODULE_SOURCES atomic_file.cpp text.cpp)
