# The compiler and linker settings of the build, one file per concern.
include(${CMAKE_CURRENT_LIST_DIR}/VeskWarnings.cmake)   # vesk_harden(): warnings, hardening
include(${CMAKE_CURRENT_LIST_DIR}/VeskSanitizers.cmake) # VESK_SANITIZE, for every target
include(${CMAKE_CURRENT_LIST_DIR}/VeskPrefixMap.cmake)  # no machine's folder in built files
include(${CMAKE_CURRENT_LIST_DIR}/VeskTime64.cmake)     # VESK_TIME64: 64-bit time_t and off_t
include(${CMAKE_CURRENT_LIST_DIR}/VeskAtomic.cmake)     # VESK_ATOMIC_LIBS: the libatomic probe
