# Turns a file into a C++ source that defines `std::string_view quorlith::embedded::NAME()`.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace quorlith::embedded {\nstatic const char data[] = {${bytes} 0};\nstd::string_view ${NAME}() { return {data, sizeof(data) - 1}; }\n}\n")
