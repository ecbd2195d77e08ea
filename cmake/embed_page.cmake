# Turns the page into a C++ source file holding its bytes, with the default
# coordination server URL filled in.
file(READ ${INPUT} page)
string(REPLACE "@NARV_DEFAULT_SERVER_URL@" "${SERVER_URL}" page "${page}")
string(LENGTH "${page}" page_length)
file(WRITE ${OUTPUT}.tmp "${page}")
file(READ ${OUTPUT}.tmp hex HEX)
file(REMOVE ${OUTPUT}.tmp)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from web/index.html at build time. Do not edit.\n"
"#include <string_view>\n"
"namespace narv::web {\n"
"namespace {\n"
"constexpr char kPage[] = {\n${bytes}'\\0'};\n"
"}  // namespace\n"
"std::string_view pageHtml() { return {kPage, sizeof(kPage) - 1}; }\n"
"}  // namespace narv::web\n")
