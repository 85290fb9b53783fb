# The vectorized SQL engine: the library of the pinned duckdb wheel (installed by
# scripts/setup) and the headers of the same version's source distribution, extracted
# into the build tree. Only src/supertable/query/sql/duckdb/ includes them.
set(KORVEL_DUCKDB_VERSION 1.5.6)
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import duckdb, _duckdb; print(duckdb.__version__); print(_duckdb.__file__)"
  OUTPUT_VARIABLE _duck_out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _duck_rc)
if(NOT _duck_rc EQUAL 0)
  message(FATAL_ERROR "the duckdb wheel is required to build korvel (pip install duckdb==${KORVEL_DUCKDB_VERSION})")
endif()
string(REPLACE "\n" ";" _duck_list "${_duck_out}")
list(GET _duck_list 0 _duck_version)
list(GET _duck_list 1 KORVEL_DUCKDB_LIBRARY)
if(NOT _duck_version STREQUAL KORVEL_DUCKDB_VERSION)
  message(FATAL_ERROR "duckdb ${KORVEL_DUCKDB_VERSION} is required; found ${_duck_version}")
endif()
get_filename_component(KORVEL_DUCKDB_LIBRARY_DIR ${KORVEL_DUCKDB_LIBRARY} DIRECTORY)
set(KORVEL_DUCKDB_LIBRARY_DIR ${KORVEL_DUCKDB_LIBRARY_DIR} CACHE INTERNAL "")

set(KORVEL_DUCKDB_SDIST "$ENV{HOME}/.cache/korvel/duckdb-${KORVEL_DUCKDB_VERSION}.tar.gz"
    CACHE FILEPATH "The duckdb source distribution whose headers the engine compiles against")
if(NOT EXISTS ${KORVEL_DUCKDB_SDIST})
  message(FATAL_ERROR "${KORVEL_DUCKDB_SDIST} is missing: scripts/setup fetches it")
endif()
set(_duck_inc ${CMAKE_BINARY_DIR}/duckdb-${KORVEL_DUCKDB_VERSION}/external/duckdb/src/include)
if(NOT EXISTS ${_duck_inc}/duckdb.hpp)
  file(ARCHIVE_EXTRACT INPUT ${KORVEL_DUCKDB_SDIST} DESTINATION ${CMAKE_BINARY_DIR}
       PATTERNS "duckdb-${KORVEL_DUCKDB_VERSION}/external/duckdb/src/include")
endif()

# The wheel's extension module exports the engine's C++ API; it has no soname, so it is
# linked by its path. Outside Python its references into the interpreter need libpython
# (the module build gets those from the interpreter that loads it).
add_library(korvel_duckdb SHARED IMPORTED GLOBAL)
set_target_properties(korvel_duckdb PROPERTIES IMPORTED_LOCATION ${KORVEL_DUCKDB_LIBRARY})
set(KORVEL_DUCKDB_INCLUDE_DIR ${_duck_inc} CACHE INTERNAL "")
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import sysconfig, os; print(os.path.join(sysconfig.get_config_var('LIBDIR'), sysconfig.get_config_var('LDLIBRARY')))"
  OUTPUT_VARIABLE KORVEL_LIBPYTHON OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KORVEL_LIBPYTHON ${KORVEL_LIBPYTHON} CACHE INTERNAL "")
# Programs outside Python (tests, fuzzers, benchmarks) link the library and the
# interpreter's; only the library refers to the interpreter, so it must not be dropped
# as unneeded.
add_library(korvel_duckdb_embedded INTERFACE)
target_link_libraries(korvel_duckdb_embedded INTERFACE korvel_duckdb ${KORVEL_LIBPYTHON})
target_link_options(korvel_duckdb_embedded INTERFACE "LINKER:--no-as-needed")
