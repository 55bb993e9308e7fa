# NNG for every build: by default release 1.12.0 built here from its source
# tarball as a subproject, checked against its SHA-256 before use, so that the
# host, sanitizer, fuzz, benchmark and cross builds all link the same NNG (and
# the sanitizers instrument it too). An installed NNG (Debian's libnng-dev, a
# firmware's own package) is used with -DVESK_NNG=system; releases before 1.6.0
# have a listener that stops accepting for good after one peer disconnects
# during the handshake, and are refused.
#
# Where the source comes from, in this order:
#   NNG_SOURCE, when set (-DNNG_SOURCE=... or in the environment): a path or URL
#     of the release tarball, the `git archive` of the upstream tag v1.12.0;
#     NNG_SOURCE_SHA256 is its hash;
#   the vendored copy beside the checkout, ../shared/vendor/nng-1.12.0.tar.gz.
# With none of them, configure stops here, before anything else is done.
set(VESK_NNG "bundled" CACHE STRING "bundled: build NNG from NNG_SOURCE; system: an installed NNG")
set_property(CACHE VESK_NNG PROPERTY STRINGS bundled system)
set(NNG_SOURCE "$ENV{NNG_SOURCE}" CACHE STRING
    "Path or URL of the NNG release source tarball (tag v1.12.0); empty: the vendored copy beside the checkout")
set(NNG_SOURCE_SHA256 "cd56b407a4f9f75006cb9361b54e6cd18ca524d2b76d777a3c16536e4d9ac80b" CACHE STRING
    "SHA-256 of NNG_SOURCE")
option(VESK_NNG_OLD_OK "Accept an installed NNG older than 1.6.0 (only to reproduce its listener fault)" OFF)
get_filename_component(_vesk_nng_vendored "${PROJECT_SOURCE_DIR}/../shared/vendor/nng-1.12.0.tar.gz" ABSOLUTE)

# One paragraph that says how to give the build an NNG; `problem` says what was missing.
function(vesk_nng_missing)
    string(JOIN "" problem ${ARGV})
    message(FATAL_ERROR "${problem} Give the build NNG release 1.12.0 in one of three ways: "
        "set NNG_SOURCE (-DNNG_SOURCE=PATH-OR-URL, or make CMAKE_FLAGS=-DNNG_SOURCE=..., or in the "
        "environment) to the source tarball of NNG's tag v1.12.0 (commit "
        "45f8116f2dd1b0438ab77344a75628d77656c61a; the `git archive` of that tag has SHA-256 "
        "${NNG_SOURCE_SHA256}, another archive of it needs its own hash in NNG_SOURCE_SHA256); or put "
        "that tarball beside the checkout as ${_vesk_nng_vendored}; or build against an installed NNG "
        "of 1.6.0 or later with -DVESK_NNG=system.")
endfunction()

if(VESK_NNG STREQUAL "bundled")
    set(_vesk_nng_source "${NNG_SOURCE}")
    if(_vesk_nng_source STREQUAL "")
        set(_vesk_nng_source "$ENV{NNG_SOURCE}")
    endif()
    if(_vesk_nng_source STREQUAL "")
        if(NOT EXISTS "${_vesk_nng_vendored}")
            vesk_nng_missing("No NNG source: NNG_SOURCE is not set and there is no vendored copy beside "
                "the checkout (${_vesk_nng_vendored}).")
        endif()
        set(_vesk_nng_source "${_vesk_nng_vendored}")
    elseif(NOT _vesk_nng_source MATCHES "^[a-z]+://" AND NOT EXISTS "${_vesk_nng_source}")
        vesk_nng_missing("NNG_SOURCE names ${_vesk_nng_source}, which does not exist.")
    endif()
    # For scripts that build more of the same release (the device image's nngcat).
    set(VESK_NNG_SOURCE_USED "${_vesk_nng_source}" CACHE INTERNAL "The NNG release this build uses")
elseif(VESK_NNG STREQUAL "system")
    find_package(nng CONFIG QUIET)
    if(NOT nng_FOUND)
        vesk_nng_missing("VESK_NNG=system: no installed NNG found (no CMake package nng-config.cmake, "
            "set CMAKE_PREFIX_PATH to where it lies).")
    endif()
else()
    message(FATAL_ERROR "VESK_NNG must be bundled or system, not '${VESK_NNG}'")
endif()

# Reads NNG_{MAJOR,MINOR,PATCH}_VERSION from nng.h into VESK_NNG_VERSION.
function(vesk_nng_version_from_header header)
    file(STRINGS "${header}" lines REGEX "#define NNG_(MAJOR|MINOR|PATCH)_VERSION")
    foreach(part MAJOR MINOR PATCH)
        string(REGEX MATCH "NNG_${part}_VERSION[ \t]+([0-9]+)" _ "${lines}")
        set(${part} ${CMAKE_MATCH_1})
    endforeach()
    set(VESK_NNG_VERSION "${MAJOR}.${MINOR}.${PATCH}" PARENT_SCOPE)
endfunction()

# Thread pools of the bundled NNG, fixed when it is built. NNG sizes them from
# the core count it sees at start-up (task threads 2 per core up to 16, expire
# threads 1 per core up to 8) and always starts 4 resolver threads, a poller
# and a reaper. The task threads run every completion, a daemon's synchronous
# handlers included, and the task-pool sweep of `make bench` (docs/PERFORMANCE.md)
# chooses their number: raw NNG, whose callbacks only echo, is served fastest
# by NNG's floor of 2, where each further thread adds hand-offs between cores;
# a daemon whose handlers decode, encode and log keeps those two threads busy
# with its own work as well, and a third serves it faster, while raw NNG loses
# some of its rate to it; at 16 either serves a fraction of what a few threads
# serve. Only handlers that block need many more, one per handler that may
# wait at once.
#   device:  2 task threads (NNG's floor), 1 expire thread, 1 resolver thread
#            (IPC resolves no names; NNG starts at least one): 6 NNG threads,
#            as every service on the device pays its threads once per process.
#   default: 3 task threads, from the sweep; expire and resolver threads as NNG
#            sizes them.
#   nng:     NNG's own sizing throughout, kept for comparison.
# The poller settings do nothing on Linux, where NNG runs one epoll thread. The
# caps (NNG_MAX_*) keep NNG's values, so that a process can ask for more at run
# time; the library itself sets no NNG parameter. A daemon whose synchronous
# handlers block raises its task pool with nng_init_set_parameter before its
# first NNG call (`veskctl serve --task-threads`, docs/PERFORMANCE.md says by
# how much). The firmware build (VESK_PLATFORM=system) takes the device pools
# by default, every other build the default ones.
if(VESK_PLATFORM STREQUAL "system")
    set(_vesk_default_nng_profile device)
else()
    set(_vesk_default_nng_profile default)
endif()
set(VESK_NNG_PROFILE "${_vesk_default_nng_profile}" CACHE STRING
    "Thread pools of the bundled NNG: device (small, fixed), default (3 task threads) or nng (NNG's core-count sizing)")
set_property(CACHE VESK_NNG_PROFILE PROPERTY STRINGS device default nng)

# Sets NNG's pool settings for VESK_NNG_PROFILE; they follow the profile on
# every configure, so switching it in an existing build folder takes effect.
macro(vesk_nng_apply_profile)
    if(VESK_NNG_PROFILE STREQUAL "device")
        set(_vesk_nng_pools 2 1 1)
    elseif(VESK_NNG_PROFILE STREQUAL "default")
        set(_vesk_nng_pools 3 0 4)
    elseif(VESK_NNG_PROFILE STREQUAL "nng")
        set(_vesk_nng_pools 0 0 4)
    else()
        message(FATAL_ERROR "VESK_NNG_PROFILE must be device, default or nng, not '${VESK_NNG_PROFILE}'")
    endif()
    list(GET _vesk_nng_pools 0 _vesk_task)
    list(GET _vesk_nng_pools 1 _vesk_expire)
    list(GET _vesk_nng_pools 2 _vesk_resolv)
    set(NNG_NUM_TASKQ_THREADS ${_vesk_task} CACHE STRING "Fixed number of task threads, 0 for automatic" FORCE)
    set(NNG_NUM_EXPIRE_THREADS ${_vesk_expire} CACHE STRING "Fixed number of expire threads, 0 for automatic" FORCE)
    set(NNG_RESOLV_CONCURRENCY ${_vesk_resolv} CACHE STRING "Resolver (DNS) concurrency." FORCE)
    set(NNG_MAX_TASKQ_THREADS 16 CACHE STRING "Upper bound on task threads, 0 for no limit" FORCE)
    set(NNG_MAX_EXPIRE_THREADS 8 CACHE STRING "Upper bound on expire threads, 0 for no limit" FORCE)
    message(STATUS "NNG thread pools: ${VESK_NNG_PROFILE} profile (task ${_vesk_task}, expire ${_vesk_expire}, "
        "resolver ${_vesk_resolv}; 0 = from the core count)")
endmacro()

# Adds the target nng::nng: the installed NNG, or the bundled one built from its source.
macro(vesk_nng_add)
if(VESK_NNG STREQUAL "system")
    get_target_property(_vesk_nng_includes nng::nng INTERFACE_INCLUDE_DIRECTORIES)
    find_file(_vesk_nng_h nng/nng.h HINTS ${_vesk_nng_includes} NO_CACHE REQUIRED)
    vesk_nng_version_from_header(${_vesk_nng_h})
    message(STATUS "NNG: ${VESK_NNG_VERSION}, installed (${_vesk_nng_h})")
    if(VESK_NNG_VERSION VERSION_LESS 1.6.0)
        if(NOT VESK_NNG_OLD_OK)
            vesk_nng_missing("VESK_NNG=system: the installed NNG is ${VESK_NNG_VERSION} (${_vesk_nng_h}), "
                "older than 1.6.0, whose listener one client that disconnects during the handshake stops "
                "for good, so that any local user can silence the daemon.")
        endif()
        message(WARNING "NNG ${VESK_NNG_VERSION} is older than 1.6.0 (VESK_NNG_OLD_OK): one client that "
            "connects and disconnects during the handshake stops the daemon's listener for good.")
    endif()
    include(CheckCSourceCompiles)
    set(CMAKE_REQUIRED_LIBRARIES nng::nng)
    check_c_source_compiles("#include <nng/nng.h>
int main(void) { nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, 2); return 0; }"
        VESK_NNG_HAS_INIT_PARAMETERS)
    unset(CMAKE_REQUIRED_LIBRARIES)
else()
    include(FetchContent)
    FetchContent_Declare(nng URL "${_vesk_nng_source}" URL_HASH SHA256=${NNG_SOURCE_SHA256})
    # Only the library, shared or static as ours (BUILD_SHARED_LIBS): no TLS (the system
    # does not use it), tests, tools or nngcat.
    set(NNG_TESTS OFF CACHE BOOL "" FORCE)
    set(NNG_TOOLS OFF CACHE BOOL "" FORCE)
    set(NNG_ENABLE_NNGCAT OFF CACHE BOOL "" FORCE)
    set(NNG_ENABLE_TLS OFF CACHE BOOL "" FORCE)
    vesk_nng_apply_profile()
    FetchContent_MakeAvailable(nng)
    # Installed beside libveskutils, which finds it through its own $ORIGIN.
    set_target_properties(nng PROPERTIES INSTALL_RPATH "")
    add_library(nng::nng ALIAS nng)
    set(VESK_NNG_HAS_INIT_PARAMETERS ON)
    vesk_nng_version_from_header(${nng_SOURCE_DIR}/include/nng/nng.h)
    # The v1.12.0 tag's nng.h still says 1.11.0; the hash is what names the release.
    message(STATUS "NNG: built from ${_vesk_nng_source} (SHA-256 ${NNG_SOURCE_SHA256}; nng.h says ${VESK_NNG_VERSION})")
endif()
endmacro()
