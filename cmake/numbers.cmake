# The numbers C++ and JavaScript share, read from their one definition in
# the C++ headers: the tags of src/core/tags.h (namespace vantrel::tag, as
# `constexpr uint8_t NAME = number;`) and the tape's numbers of
# src/host/helpers.h (namespace tape, as `Name = number`). Defines
# VANTREL_TAG_<NAME> and VANTREL_TAPE_<Name>, and lists their names in
# VANTREL_TAG_NAMES and VANTREL_TAPE_NAMES. Included by the scripts that
# write them into JavaScript.
set(VANTREL_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

# The text of FILE from the line BEGIN to the line END, comments dropped.
function(vantrel_block out file begin end)
  file(READ "${file}" text)
  string(FIND "${text}" "\n${begin}\n" start)
  string(FIND "${text}" "\n${end}\n" stop)
  if(start EQUAL -1 OR stop LESS start)
    message(FATAL_ERROR "${file}: no block from '${begin}' to '${end}'")
  endif()
  math(EXPR length "${stop} - ${start}")
  string(SUBSTRING "${text}" ${start} ${length} block)
  string(REGEX REPLACE "//[^\n]*" "" block "${block}")
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

# Defines VANTREL_<KIND>_<name> for each `name = number` PATTERN matches in
# BLOCK, refusing a name defined twice.
function(vantrel_define_numbers kind block pattern)
  string(REGEX MATCHALL "${pattern}" entries "${block}")
  if(entries STREQUAL "")
    message(FATAL_ERROR "no ${kind} numbers found")
  endif()
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "${pattern}" entry "${entry}")
    set(name "${CMAKE_MATCH_1}")
    if(DEFINED VANTREL_${kind}_${name})
      message(FATAL_ERROR "${kind}.${name} is defined twice")
    endif()
    set(VANTREL_${kind}_${name} "${CMAKE_MATCH_2}" PARENT_SCOPE)
    set(VANTREL_${kind}_${name} "${CMAKE_MATCH_2}")
    list(APPEND names "${name}")
  endforeach()
  set(VANTREL_${kind}_NAMES "${names}" PARENT_SCOPE)
endfunction()

vantrel_block(tags "${VANTREL_SOURCE_DIR}/src/core/tags.h"
  "namespace vantrel::tag {" "}  // namespace vantrel::tag")
vantrel_define_numbers(TAG "${tags}" "constexpr uint8_t ([A-Z0-9_]+) = ([0-9]+)")
vantrel_block(tape "${VANTREL_SOURCE_DIR}/src/host/helpers.h"
  "namespace tape {" "}  // namespace tape")
vantrel_define_numbers(TAPE "${tape}" "([A-Za-z][A-Za-z0-9]*) = ([0-9]+)[,} ]")
