# Warnings and sanitizers shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(PELLIX_WERROR)
    add_compile_options(-Werror)
endif()

if(PELLIX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(PELLIX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT PELLIX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PELLIX_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(NOT PELLIX_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With the sanitizers' checks inlined, gcc's flow analysis reports uninitialised
    # members inside its own <regex>; the warning stays on in the other builds.
    add_compile_options(-Wno-maybe-uninitialized)
endif()

# A fuzzing build compiles the whole tree with libFuzzer's coverage and
# ASan+UBSan, so that the fuzzers link the project's libraries as they are.
if(PELLIX_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "PELLIX_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    if(NOT PELLIX_SANITIZE STREQUAL "")
        message(FATAL_ERROR "PELLIX_BUILD_FUZZ brings its own sanitizers: leave PELLIX_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
endif()

# pellix_library(<name> <dir> [EXCLUDE files...] [LINK libs...])
# One library per subsystem folder; the sources are every .cpp of the folder
# except the excluded ones.
function(pellix_library name dir)
    cmake_parse_arguments(PL "" "" "EXCLUDE;LINK" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(ex IN LISTS PL_EXCLUDE)
        list(REMOVE_ITEM srcs ${dir}/${ex})
    endforeach()
    if(NOT srcs)
        set(srcs ${PROJECT_BINARY_DIR}/pellix_empty.cpp)
        file(WRITE ${srcs} "// placeholder for a library without sources yet\n")
    endif()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools)
    target_compile_definitions(${name} PUBLIC PELLIX_VERSION="${PROJECT_VERSION}"
        PELLIX_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} PELLIX_VERSION_MINOR=${PROJECT_VERSION_MINOR}
        PELLIX_VERSION_PATCH=${PROJECT_VERSION_PATCH})
    target_link_libraries(${name} PUBLIC ${PL_LINK})
endfunction()
