# vt_module(NAME <lib> [TEST_SUPPORT] [DEPS <targets...>] [TEST_DEPS <targets...>]
#           [EXECUTABLE <program> MAIN <file.cc>])
#
# Declares the static library of the calling directory from its *.cc files,
# leaving out tests (*_test.cc), benchmarks (*_perftest.cc) and fuzz targets
# (*_fuzz.cc). The directory's *_test.cc files form one GoogleTest executable
# <lib>_tests registered with CTest; *_perftest.cc files become bench programs.
# With EXECUTABLE, the MAIN file is left out of the library and built into
# that program, linked with the library. Tests, benches and TEST_SUPPORT
# libraries (what only tests link) are declared only when BUILD_TESTING is on.
#
# Fuzzing (-DVT_FUZZ=ON, clang only; scripts/fuzz drives it): every source is
# built with ASan+UBSan and libFuzzer coverage, and each *_fuzz.cc becomes the
# libFuzzer program <stem> in <build>/fuzz/, linked with its module library.
# Its seed corpus is <module dir>/fuzz_corpus/<stem>/. The target vt_fuzz_targets
# builds all of them (and only what they need); <build>/fuzz/targets.txt lists
# "<stem> <corpus dir>" per line for the runner.
if(VT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VT_FUZZ needs clang (configure with CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Asio 1.22 looks for co_await support on clang only through the
  # experimental coroutine header of libc++; clang with libstdc++'s standard
  # <coroutine> has it too, and modules that fuzz targets link use it.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  add_custom_target(vt_fuzz_targets)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/targets.txt "")
endif()

function(vt_module)
  cmake_parse_arguments(M "TEST_SUPPORT" "NAME;EXECUTABLE;MAIN" "DEPS;TEST_DEPS" ${ARGN})
  if(M_TEST_SUPPORT AND NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_cc "")
  set(test_cc "")
  set(perf_cc "")
  set(fuzz_cc "")
  foreach(f ${all_cc})
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_cc ${f})
    elseif(f MATCHES "_perftest\\.cc$")
      list(APPEND perf_cc ${f})
    elseif(M_MAIN AND f STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/${M_MAIN}")
      # the program's entry point, below
    elseif(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_cc ${f})
    else()
      list(APPEND lib_cc ${f})
    endif()
  endforeach()

  if(lib_cc)
    add_library(${M_NAME} STATIC ${lib_cc})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${M_NAME} PRIVATE ${VT_WARNINGS})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()

  if(M_EXECUTABLE)
    add_executable(${M_EXECUTABLE} ${M_MAIN})
    target_compile_options(${M_EXECUTABLE} PRIVATE ${VT_WARNINGS})
    target_link_libraries(${M_EXECUTABLE} PRIVATE ${M_NAME})
    set_target_properties(${M_EXECUTABLE} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  endif()

  if(test_cc AND BUILD_TESTING)
    add_executable(${M_NAME}_tests ${test_cc})
    target_compile_options(${M_NAME}_tests PRIVATE ${VT_WARNINGS})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # VT_PROJECT_VERSION: the version tests expect the programs to report.
    target_compile_definitions(${M_NAME}_tests PRIVATE
      VT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VT_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VT_PROJECT_VERSION="${PROJECT_VERSION}")
    gtest_discover_tests(${M_NAME}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "VT_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()

  if(NOT BUILD_TESTING)
    set(perf_cc "")
  endif()
  foreach(f ${perf_cc})
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_compile_options(${stem} PRIVATE ${VT_WARNINGS})
    target_link_libraries(${stem} PRIVATE ${M_NAME} ${M_TEST_DEPS})
    # Benches compile helper programs from the source tree at run time.
    target_compile_definitions(${stem} PRIVATE VT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VT_PROJECT_VERSION="${PROJECT_VERSION}")
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endforeach()

  if(VT_FUZZ)
    foreach(f ${fuzz_cc})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_compile_options(${stem} PRIVATE ${VT_WARNINGS} -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${M_NAME})
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      add_dependencies(vt_fuzz_targets ${stem})
      file(APPEND ${PROJECT_BINARY_DIR}/fuzz/targets.txt
           "${stem} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${stem}\n")
    endforeach()
  endif()
endfunction()
