# ZX_SANITIZE builds everything (the core library, the application and the
# tests) with gcc's sanitizers: "address;undefined" or "thread". The two
# cannot be combined. Qt and the system libraries stay uninstrumented; how
# the thread sanitizer copes with that is told in tests/sanitizers/tsan.supp.
set(ZX_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, \"address;undefined\" or \"thread\"")
set_property(CACHE ZX_SANITIZE PROPERTY STRINGS "" "address;undefined" "thread")

if(ZX_SANITIZE)
  set(zx_known address undefined thread)
  foreach(sanitizer IN LISTS ZX_SANITIZE)
    if(NOT sanitizer IN_LIST zx_known)
      message(FATAL_ERROR "ZX_SANITIZE: unknown sanitizer \"${sanitizer}\" (use address, undefined or thread)")
    endif()
  endforeach()
  if("thread" IN_LIST ZX_SANITIZE AND ("address" IN_LIST ZX_SANITIZE OR "undefined" IN_LIST ZX_SANITIZE))
    message(FATAL_ERROR "ZX_SANITIZE: thread cannot be combined with address or undefined")
  endif()
  list(JOIN ZX_SANITIZE "," zx_sanitize_flags)
  # -O1 (after the build type's -O2, so it wins) compiles in about 60% of
  # the time, keeps the reports' stacks whole and still runs the tests fast.
  # -g1 (after the build type's -g) keeps the line tables the reports need
  # and drops the rest of the debug information: every test executable links
  # the whole core library, and with full debug information one sanitizer
  # build takes about 10 GB of disk.
  add_compile_options(-fsanitize=${zx_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=${zx_sanitize_flags})
  if(NOT "thread" IN_LIST ZX_SANITIZE)
    # The first report ends the test, so CI cannot pass over it.
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

# A clone that shares the parent's memory (QProcess) bypasses the thread
# sanitizer's fork handling in every executable: tests/sanitizers/VforkClone.cpp.
# Continuations and posted calls state the hand-offs Qt makes under its own
# locks: tests/sanitizers/QtHandOffs.cpp. Both define functions of the
# libraries they stand in front of, exported so the core library's calls
# reach them too.
if("thread" IN_LIST ZX_SANITIZE)
  add_library(zx_vfork_clone OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizers/VforkClone.cpp)
  add_library(zx_qt_hand_offs OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizers/QtHandOffs.cpp)
  target_include_directories(zx_qt_hand_offs PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zx_qt_hand_offs PRIVATE Qt6::Core)
  set_target_properties(zx_qt_hand_offs PROPERTIES AUTOMOC OFF)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:zx_vfork_clone>
                 $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:zx_qt_hand_offs>)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--export-dynamic-symbol=clone>
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--export-dynamic-symbol=_ZN20QFutureInterfaceBase15setContinuation*>
                   $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--export-dynamic-symbol=_ZN11QMetaObject16invokeMethodImpl*>)
endif()

# Run-time options for every test of a sanitizer build (zx_add_test adds
# them), so that a plain ctest in that build stops at the first report.
set(ZX_SANITIZER_ENVIRONMENT "")
if("address" IN_LIST ZX_SANITIZE)
  list(APPEND ZX_SANITIZER_ENVIRONMENT
       "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
       "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")
endif()
if("undefined" IN_LIST ZX_SANITIZE)
  list(APPEND ZX_SANITIZER_ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()
# die_after_fork=0: a child forked from a process that runs threads (a
# test's own fork, QProcess::startDetached) is not ended by the sanitizer if
# it starts a thread before its exec.
if("thread" IN_LIST ZX_SANITIZE)
  list(APPEND ZX_SANITIZER_ENVIRONMENT
       "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:die_after_fork=0:suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp")
endif()
