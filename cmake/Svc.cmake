# Shared build settings: warnings, sanitizers, ccache and small helpers for targets.

find_program(SVC_CCACHE ccache)
if(SVC_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${SVC_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${SVC_CCACHE})
endif()

option(SVC_WERROR "treat warnings as errors" OFF)
set(SVC_SANITIZE "" CACHE STRING "sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")

add_library(svc_warnings INTERFACE)
target_compile_options(svc_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast)
if(SVC_WERROR)
  # Flow-analysis warnings that g++ 12 raises spuriously at -O2 (more so under sanitizers) stay
  # warnings; every other warning fails the build.
  target_compile_options(svc_warnings INTERFACE -Werror -Wno-error=maybe-uninitialized
    -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=null-dereference)
endif()
# g++ 12 reports -Wrestrict inside libstdc++'s own string code at -O2 (a known false positive).
target_compile_options(svc_warnings INTERFACE -Wno-restrict)

if(SVC_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(SVC_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SVC_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SVC_SANITIZE must be empty, 'address' or 'thread'")
endif()

# svc_library(name SOURCES ... DEPS ...): one library per folder, includes rooted at the repository.
function(svc_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PUBLIC ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE svc_warnings)
endfunction()

# svc_test(name SOURCES ... DEPS ... LABELS unit|integration [TIMEOUT s]): a GoogleTest binary
# registered with CTest. Integration tests read server ports from SVC_TEST_* variables.
function(svc_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main svc_warnings)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# svc_benchmark(name SOURCES ... DEPS ...): a Google Benchmark binary (not run by CTest).
function(svc_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark svc_warnings)
endfunction()

# svc_protos(name PROTOS ... [DEPS ...] [GRPC]): compiles .proto files (paths relative to the
# repository's proto root given by IMPORT_DIR) into a library in the build tree.
function(svc_protos name)
  cmake_parse_arguments(A "GRPC" "IMPORT_DIR" "PROTOS;DEPS" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  add_library(${name} ${A_PROTOS})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${A_DEPS})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  protobuf_generate(TARGET ${name} LANGUAGE cpp IMPORT_DIRS ${A_IMPORT_DIR} PROTOC_OUT_DIR ${out})
  if(A_GRPC)
    protobuf_generate(TARGET ${name} LANGUAGE grpc GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
      PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
      PLUGIN_OPTIONS generate_mock_code=true
      IMPORT_DIRS ${A_IMPORT_DIR} PROTOC_OUT_DIR ${out})
  endif()
endfunction()

# Adds every immediate sub-folder of the current folder that holds a CMakeLists.txt, so modules
# can be added without editing their parent.
function(svc_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Adds every folder below the current one that holds a CMakeLists.txt, at any depth (tests and
# benchmarks mirror the source tree without a CMakeLists.txt in each intermediate folder).
function(svc_add_subdirectories_recursive)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(file ${lists})
    get_filename_component(dir ${file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
