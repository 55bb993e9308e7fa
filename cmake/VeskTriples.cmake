# Reads the triple table, cmake/toolchains/triples (scripts/triples is its reader for the
# scripts; the table's header says what the columns mean):
#   vesk_triple(TRIPLE PREFIX)
# sets PREFIX_QEMU, PREFIX_LIBC, PREFIX_COMPILER, PREFIX_LIBRARIES, PREFIX_CI (each empty for
# "-") and PREFIX_OPTIONS (a list of the options, "key=value" or a bare word), and stops with
# an error for a triple that the table does not hold. Toolchain files include this file too.
include_guard(GLOBAL)
set(VESK_TRIPLE_TABLE ${CMAKE_CURRENT_LIST_DIR}/toolchains/triples)

function(vesk_triple triple prefix)
    file(STRINGS ${VESK_TRIPLE_TABLE} _lines REGEX "^${triple}[ \t]")
    list(LENGTH _lines _count)
    if(NOT _count EQUAL 1)
        message(FATAL_ERROR "${VESK_TRIPLE_TABLE} has ${_count} lines for the triple ${triple}, not one")
    endif()
    string(STRIP "${_lines}" _line)
    string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
    list(LENGTH _fields _count)
    if(NOT _count EQUAL 7)
        message(FATAL_ERROR "${VESK_TRIPLE_TABLE}: the line of ${triple} has ${_count} columns, not 7")
    endif()
    set(_index 1)
    foreach(_column QEMU LIBC COMPILER LIBRARIES CI OPTIONS)
        list(GET _fields ${_index} _value)
        if(_value STREQUAL "-")
            set(_value "")
        endif()
        if(_column STREQUAL "OPTIONS")
            string(REPLACE "," ";" _value "${_value}")
        endif()
        set(${prefix}_${_column} "${_value}" PARENT_SCOPE)
        math(EXPR _index "${_index} + 1")
    endforeach()
endfunction()
