# Turns a file into a C++ byte array so the program carries its exact bytes (the migration
# checksum is taken over them). Run with -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name>.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tomeweave::storage::embedded {\n"
  "extern const unsigned char ${SYMBOL}[] = {${bytes} 0x00};\n"
  "extern const std::size_t ${SYMBOL}_size = ${size};\n"
  "}\n")
