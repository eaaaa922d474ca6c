# Checks every #include under SRC_DIR against the layering of the program:
#
#   platform <- base <- line <- service <- ecr;  journal over base;  web and mqtt over journal, service;
#   ui over service, base;  app on top
#
# - a layer includes headers of its own folder and of the layers below it;
#   ui never includes line/ (it sees the line only through the service);
# - no operating-system header (POSIX, Linux, Windows) outside the
#   implementations in src/platform/<system>/, not even in platform's own
#   interfaces;
# - no Qt Widgets header below ui.
#
# Usage: cmake -DSRC_DIR=<src> [-DWIDGETS_DIR=<QtWidgets include dir>] -P check_layering.cmake
# Prints one line per wrong include and fails when there is any.

cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${SRC_DIR}")
    message(FATAL_ERROR "SRC_DIR '${SRC_DIR}' is no directory")
endif()

set(layers platform base line service ecr journal web mqtt ui app)
set(below_platform "")
set(below_base platform)
set(below_line platform base)
set(below_service platform base line)
set(below_ecr platform base line service)
set(below_journal platform base)
set(below_web platform base line service journal)
set(below_mqtt platform base line service journal)
set(below_ui platform base service)
set(below_app platform base line service ecr journal web mqtt ui)
set(widget_free_layers platform base line service ecr journal web mqtt)

# Headers of the operating system (by name, as written between < >).
set(os_header_regex
    "^(unistd|fcntl|termios|termio|poll|pthread|sched|signal|csignal|pwd|grp|dirent|dlfcn|netdb|ifaddrs|spawn|syslog|pty|utmp|utmpx|semaphore|mqueue|aio|libgen|fnmatch|glob|wordexp|strings|sysexits|err|paths|ucontext|execinfo|mntent|shadow|crypt|resolv|pthread_np)(\\.h)?$|^(sys|netinet|arpa|net|linux|asm|asm-generic|bits|gnu|scsi|mtd)/|^(windows|winsock|winsock2|ws2tcpip|winbase|winnt|winerror|windef|winuser|mswsock|iphlpapi|io|direct|process|conio|shlobj|shellapi|tlhelp32|psapi|aclapi|sddl)\\.h$")

function(layer_of path out)
    string(REGEX MATCH "^[^/]+" first "${path}")
    set(${out} "${first}" PARENT_SCOPE)
endfunction()

function(is_widgets_header name out)
    set(result FALSE)
    if(name MATCHES "^QtWidgets(/|$)")
        set(result TRUE)
    elseif(WIDGETS_DIR AND name MATCHES "^Q[A-Za-z0-9_]+$" AND EXISTS "${WIDGETS_DIR}/${name}")
        set(result TRUE)
    endif()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.h" "${SRC_DIR}/*.hpp" "${SRC_DIR}/*.cpp" "${SRC_DIR}/*.cc")
list(SORT files)
set(violations "")
foreach(file IN LISTS files)
    layer_of("${file}" layer)
    if(NOT layer IN_LIST layers)
        list(APPEND violations "${file}: lies in no layer")
        continue()
    endif()
    set(may_include ${layer} ${below_${layer}})
    # The system's own side: only the implementations in platform/<system>/.
    set(os_allowed FALSE)
    if(file MATCHES "^platform/[^/]+/")
        set(os_allowed TRUE)
    endif()

    file(STRINGS "${SRC_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
        if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
            continue()
        endif()
        set(quote "${CMAKE_MATCH_1}")
        set(name "${CMAKE_MATCH_2}")
        layer_of("${name}" target)
        if(target IN_LIST layers AND name MATCHES "/")
            if(NOT target IN_LIST may_include)
                string(REPLACE ";" ", " allowed "${may_include}")
                list(APPEND violations "${file}: includes \"${name}\": ${layer} may include only ${allowed}")
            endif()
        elseif(quote STREQUAL "\"")
            list(APPEND violations "${file}: includes \"${name}\": not a header of a layer (write \"<layer>/<file>\")")
        else()
            if(NOT os_allowed AND name MATCHES "${os_header_regex}")
                list(APPEND violations "${file}: includes <${name}>: system headers belong in src/platform/<system>/")
            endif()
            if(layer IN_LIST widget_free_layers)
                is_widgets_header("${name}" widgets)
                if(widgets)
                    list(APPEND violations "${file}: includes <${name}>: Qt Widgets belongs to ui and app")
                endif()
            endif()
        endif()
    endforeach()
endforeach()

list(LENGTH files checked)
list(LENGTH violations count)
if(count GREATER 0)
    foreach(v IN LISTS violations)
        message("layering: ${v}")
    endforeach()
    message(FATAL_ERROR "layering: ${count} wrong include(s) in ${checked} files")
endif()
message("layering: ${checked} files, every include keeps the layering")
