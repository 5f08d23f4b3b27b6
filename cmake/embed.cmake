# Writes OUTPUT, a header holding the text of INPUT as the raw string
# literal NAME: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")JS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds )JS\", which would end the raw string")
endif()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed.cmake from ${INPUT}; do not edit.\n#pragma once\n\nconstexpr char ${NAME}[] = R\"JS(${text})JS\";\n")
# Replaced even when the text is the same: a touched input then rebuilds
# the library, so the library is never older than a file it is made from.
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
