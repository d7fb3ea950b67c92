# One line per test: zx_add_test(Database TestDatabasePool [XVFB] [TIMEOUT seconds] [COST seconds]
# [SOURCES extra.cpp] [WRAPPER script]) builds tests/<Subsystem>/<Name>.cpp against zephraxis_core
# and the shared test support, and registers it with CTest. WRAPPER runs it through a script that
# starts a private service first (the script gets the test program as its arguments; not with XVFB).
# XVFB runs it on a real X11 display of its own (tests/support/with-xvfb.sh);
# every other test uses the offscreen platform, carries the CTest label "nodisplay"
# and joins the target nodisplay_tests, which the sanitizer runs of CI build and run.
# COST, about the seconds a test takes, makes ctest start the long tests first
# in a build folder that has no timings of its own yet (a fresh clone, CI):
# started last, one would run on alone after all the others.
function(zx_add_test subsystem name)
  cmake_parse_arguments(ZX "XVFB" "TIMEOUT;COST;WRAPPER" "SOURCES" ${ARGN})
  add_executable(${name} ${name}.cpp ${ZX_SOURCES})
  target_link_libraries(${name} PRIVATE zephraxis_core zx_test_support Qt6::Test)
  zx_reuse_test_headers(${name})
  if(NOT ZX_TIMEOUT)
    set(ZX_TIMEOUT 300)
  endif()
  # Sanitized code runs several times slower, and a busy machine slows it
  # more: the long tests, such as two devices syncing, get twice the time.
  if(ZX_SANITIZE)
    math(EXPR ZX_TIMEOUT "${ZX_TIMEOUT} * 2")
  endif()
  if(ZX_XVFB)
    add_test(NAME ${subsystem}.${name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:${name}>)
    set(environment "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${subsystem}.${name} COMMAND ${ZX_WRAPPER} $<TARGET_FILE:${name}>)
    set(environment "QT_QPA_PLATFORM=offscreen")
    set_tests_properties(${subsystem}.${name} PROPERTIES LABELS nodisplay)
    set_property(GLOBAL APPEND PROPERTY ZX_NODISPLAY_TESTS ${name})
  endif()
  list(APPEND environment ${ZX_SANITIZER_ENVIRONMENT})
  # One limit per test: QtTest's own watchdog (5 minutes a function) would
  # otherwise end a slow function of a test ctest still gives time.
  list(APPEND environment "QTEST_FUNCTION_TIMEOUT=${ZX_TIMEOUT}000")
  set_tests_properties(${subsystem}.${name} PROPERTIES TIMEOUT ${ZX_TIMEOUT} ENVIRONMENT "${environment}")
  if(ZX_COST)
    set_tests_properties(${subsystem}.${name} PROPERTIES COST ${ZX_COST})
  endif()
endfunction()

# The test executables that need no display, in one target (call once, after
# every zx_add_test).
function(zx_add_nodisplay_target)
  get_property(targets GLOBAL PROPERTY ZX_NODISPLAY_TESTS)
  add_custom_target(nodisplay_tests DEPENDS ${targets})
endfunction()

# One line per benchmark program: zx_add_bench(BenchDatabase). Benchmarks are
# built by the target "benchmarks" (`make bench`), not by "all".
function(zx_add_bench name)
  add_executable(${name} EXCLUDE_FROM_ALL ${name}.cpp)
  target_link_libraries(${name} PRIVATE zephraxis_core zx_test_support benchmark::benchmark)
  zx_reuse_test_headers(${name})
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()

# The headers nearly every source includes, parsed once per target instead of
# once per source: Qt's own headers are most of a source's compile time.
set(ZX_PRECOMPILED_HEADERS_LIST
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject>
  <QJsonValue> <QList> <QObject> <QPointer> <QRegularExpression> <QSet> <QString> <QStringList> <QTimer>
  <QUuid> <QApplication> <QWidget> <QPainter> <QImage>
  <algorithm> <atomic> <cmath> <functional> <memory> <mutex> <optional> <thread> <vector>)

function(zx_precompile_headers target)
  if(ZX_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ZX_PRECOMPILED_HEADERS_LIST})
  endif()
endfunction()

# Test and benchmark programs share the precompiled header of the test
# support library, which adds Qt Test's headers to the core's. Their moc
# collection is nearly always empty (a test includes its own .moc), and
# loading the header would be all of its compile time.
function(zx_reuse_test_headers target)
  zx_test_code_options(${target})
  if(ZX_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM zx_test_support)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
                                TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# The tests' own code (not the code under test, which keeps the build type's
# flags) is compiled with -Og: it is most of the build's sources, and its
# speed is not what a test measures. Every program that reuses the test
# support's precompiled header must be compiled with the same flags.
# Sanitizer builds keep their own -O1 for all code: there -Og takes less
# than a tenth off a test's compile time, most of which goes to the
# instrumentation.
function(zx_test_code_options target)
  if(NOT ZX_SANITIZE)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# Compiles the target's sources (absolute paths under this folder) in
# batches of batch_size, each batch one generated source that includes them,
# except those named in excluded (relative to this folder). CMake's own unity
# build includes each source by its absolute path, so every batch of one
# clone differs from another clone's and a compiler cache shared between
# clones finds nothing; these batches include paths relative to the folder,
# which the target has on its include path.
function(zx_unity_batches target batch_size sources excluded)
  set(batch "")
  set(index 0)
  set(count 0)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    if(relative IN_LIST excluded)
      continue()
    endif()
    # Still listed with the target, for tools and for moc, but compiled only
    # through its batch.
    set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      zx_write_unity_batch(${target} ${index} "${batch}")
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(NOT batch STREQUAL "")
    zx_write_unity_batch(${target} ${index} "${batch}")
  endif()
endfunction()

# Written only when its text changes, so a new configure recompiles nothing.
function(zx_write_unity_batch target index text)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp)
  file(CONFIGURE OUTPUT ${path} CONTENT "/* generated: one compiler run for these sources */\n${text}" @ONLY)
  target_sources(${target} PRIVATE ${path})
endfunction()
