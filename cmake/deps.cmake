# Third-party dependencies: Arrow and Parquet come from the pyarrow wheel, everything
# else from the system (Debian packages installed by scripts/setup).
find_package(Python 3.11 COMPONENTS Interpreter Development.Module REQUIRED)
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import pyarrow; print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _pa_rc)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required to build korvel (pip install 'pyarrow>=25,<26')")
endif()
string(REPLACE "\n" ";" _pa_list "${_pa_out}")
list(GET _pa_list 0 PYARROW_INCLUDE_DIR)
list(GET _pa_list 1 PYARROW_LIB_DIR)
set(PYARROW_LIB_DIR ${PYARROW_LIB_DIR} CACHE INTERNAL "")

function(korvel_import_pyarrow_lib target name)
  file(GLOB _cands "${PYARROW_LIB_DIR}/lib${name}.so.*")
  list(FILTER _cands EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]")
  list(GET _cands 0 _lib)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_lib}
    INTERFACE_INCLUDE_DIRECTORIES ${PYARROW_INCLUDE_DIR})
endfunction()
korvel_import_pyarrow_lib(pa_arrow arrow)
korvel_import_pyarrow_lib(pa_arrow_compute arrow_compute)
korvel_import_pyarrow_lib(pa_parquet parquet)
# Only the Python module links this one: it hands results to pyarrow as its own objects.
korvel_import_pyarrow_lib(pa_arrow_python arrow_python)

find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(roaring REQUIRED)
find_library(STEMMER_LIB stemmer REQUIRED)

add_library(korvel_deps INTERFACE)
# The system OpenSSL comes before pyarrow's libraries, which export the symbols of their
# own bundled copy: linked the other way round, the engine's hashing would bind to that
# copy, and the system libcrypto (loaded for libcurl) would resolve its internal calls
# into it too, which crashes the next user of libcrypto in the process (Python's hashlib).
target_link_libraries(korvel_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  pa_parquet pa_arrow_compute pa_arrow
  TBB::tbb spdlog::spdlog ${CMAKE_DL_LIBS}
  yaml-cpp nlohmann_json::nlohmann_json ICU::uc ICU::i18n
  PkgConfig::ZSTD PkgConfig::PUGIXML PkgConfig::XXHASH roaring::roaring ${STEMMER_LIB}
  Threads::Threads)

# BLAKE3: the reference C implementation shipped as source by Debian, compiled here.
file(GLOB _b3_dirs "/usr/share/cargo/registry/blake3-*/c")
list(GET _b3_dirs -1 BLAKE3_DIR)
add_library(korvel_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(korvel_blake3 PUBLIC ${BLAKE3_DIR})
