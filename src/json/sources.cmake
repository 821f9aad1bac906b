set(MODULE_SOURCES json.cpp lexer.cpp text_reader.cpp)
