# Writes OUTPUT, a header holding the text of INPUT as the raw string
# literal NAME: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
# Each TAG.<NAME> and TAPE.<Name> in the text becomes its number (see
# numbers.cmake), as the embedded JavaScript cannot require anything; a
# name the headers do not define fails the build.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/numbers.cmake")

# The text with every TAG./TAPE. name replaced, token by token (names such
# as TAPE.Number and TAPE.NumberRun share a beginning).
function(vantrel_substitute out text)
  set(done "")
  set(rest "${text}")
  while(TRUE)
    string(REGEX MATCH "(TAG|TAPE)\\.([A-Za-z0-9_]+)" use "${rest}")
    if(use STREQUAL "")
      break()
    endif()
    set(variable "VANTREL_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${INPUT}: ${use} is not defined in src/core/tags.h or src/host/helpers.h")
    endif()
    string(FIND "${rest}" "${use}" at)
    string(LENGTH "${use}" length)
    string(SUBSTRING "${rest}" 0 ${at} before)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(APPEND done "${before}${${variable}}")
  endwhile()
  set(${out} "${done}${rest}" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" text)
string(FIND "${text}" ")JS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds )JS\", which would end the raw string")
endif()
vantrel_substitute(text "${text}")
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed.cmake from ${INPUT}; do not edit.\n#pragma once\n\nconstexpr char ${NAME}[] = R\"JS(${text})JS\";\n")
# Replaced even when the text is the same: a touched input then rebuilds
# the library, so the library is never older than a file it is made from.
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
