# The layering check must see wrong includes: runs it on planted/src, a tree
# with one of each kind of fault beside includes that are allowed, and
# expects exactly the planted faults.
#
# Usage: cmake -DWIDGETS_DIR=<QtWidgets include dir> -P check_layering_selftest.cmake
cmake_minimum_required(VERSION 3.25)

set(here "${CMAKE_CURRENT_LIST_DIR}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DSRC_DIR=${here}/planted/src" "-DWIDGETS_DIR=${WIDGETS_DIR}"
            -P "${here}/check_layering.cmake"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")

set(expected
    "platform/planted_interface.h: includes <sys/socket.h>: system headers"
    "base/planted_base.h: includes \"app/planted_entry.h\": base may include only base, platform"
    "line/planted_line.cpp: includes \"service/planted_service.h\": line may include only"
    "line/planted_line.cpp: includes <QWidget>: Qt Widgets"
    "line/planted_line.cpp: includes <QtWidgets/QDialog>: Qt Widgets"
    "line/planted_line.cpp: includes <pthread.h>: system headers"
    "ui/planted_window.cpp: includes \"line/planted_line.h\": ui may include only"
    "ui/planted_window.cpp: includes \"planted_local.h\": not a header of a layer"
    "app/planted_entry.h: includes <csignal>: system headers"
    "tools/planted_tool.cpp: lies in no layer"
    "journal/planted_journal.cpp: includes \"line/planted_line.h\": journal may include only journal, platform, base"
    "mqtt/planted_mqtt.cpp: includes \"ecr/planted_ecr.h\": mqtt may include only mqtt, platform, base, line, service, journal"
    "web/planted_web.cpp: includes \"ui/planted_window.h\": web may include only web, platform, base, line, service, journal"
    "layering: 13 wrong include(s) in 12 files")

set(failures "")
if(rc EQUAL 0)
    list(APPEND failures "the check passed a tree with planted faults")
endif()
foreach(line IN LISTS expected)
    string(FIND "${report}" "${line}" pos)
    if(pos EQUAL -1)
        list(APPEND failures "not reported: ${line}")
    endif()
endforeach()
# Allowed includes stay quiet.
foreach(quiet "platform/posix/planted_impl.cpp" "service/planted_service.h")
    string(FIND "${report}" "${quiet}:" pos)
    if(NOT pos EQUAL -1)
        list(APPEND failures "reported although allowed: ${quiet}")
    endif()
endforeach()

if(failures)
    string(REPLACE ";" "\n" failures "${failures}")
    message(FATAL_ERROR "${failures}\n--- the check said:\n${report}")
endif()
message("layering check: every planted fault reported, allowed includes quiet")
