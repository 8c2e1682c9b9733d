# Arrow C++ (with Parquet, ORC, CSV and compute) from the pyarrow wheel in the
# project venv, and DuckDB's C library from npm, both installed by
# scripts/install-deps.sh under QV5_DEPS_DIR. Defines the imported targets
# Arrow::arrow, Arrow::parquet, Arrow::compute and DuckDB::duckdb, each
# carrying an absolute RPATH to its own directory. Only interop libraries and
# programs link them; `qv5` never does.
include_guard(GLOBAL)

set(QV5_DEPS_DIR "/opt/qv5-deps" CACHE PATH "Where scripts/install-deps.sh puts the venv and npm packages")
set(QV5_PYTHON "${QV5_DEPS_DIR}/venv/bin/python" CACHE FILEPATH "Python of the project venv")

function(qv5_interop_missing what)
  message(FATAL_ERROR "${what} is missing: run scripts/install-deps.sh "
                      "(QV5_DEPS_DIR=${QV5_DEPS_DIR}, QV5_PYTHON=${QV5_PYTHON})")
endfunction()

if(NOT EXISTS "${QV5_PYTHON}")
  qv5_interop_missing("the project venv's Python (${QV5_PYTHON})")
endif()
execute_process(
  COMMAND "${QV5_PYTHON}" -c "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _qv5_pa_out ERROR_VARIABLE _qv5_pa_err RESULT_VARIABLE _qv5_pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _qv5_pa_rc EQUAL 0)
  qv5_interop_missing("pyarrow (${_qv5_pa_err})")
endif()
string(REPLACE "\n" ";" _qv5_pa_out "${_qv5_pa_out}")
list(GET _qv5_pa_out 0 QV5_ARROW_INCLUDE_DIR)
list(GET _qv5_pa_out 1 QV5_ARROW_LIB_DIR)

function(qv5_imported_so target file include_dir lib_dir)
  if(NOT EXISTS "${file}")
    qv5_interop_missing("${file}")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${file}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_LINK_OPTIONS "LINKER:-rpath,${lib_dir}")
endfunction()

# The unversioned names are the links that pyarrow.create_library_symlinks()
# made; the loader then looks for the versioned sonames beside them.
qv5_imported_so(Arrow::arrow "${QV5_ARROW_LIB_DIR}/libarrow.so" "${QV5_ARROW_INCLUDE_DIR}" "${QV5_ARROW_LIB_DIR}")
qv5_imported_so(Arrow::compute "${QV5_ARROW_LIB_DIR}/libarrow_compute.so" "${QV5_ARROW_INCLUDE_DIR}" "${QV5_ARROW_LIB_DIR}")
qv5_imported_so(Arrow::parquet "${QV5_ARROW_LIB_DIR}/libparquet.so" "${QV5_ARROW_INCLUDE_DIR}" "${QV5_ARROW_LIB_DIR}")
set_property(TARGET Arrow::compute Arrow::parquet PROPERTY INTERFACE_LINK_LIBRARIES Arrow::arrow)

set(QV5_DUCKDB_LIB_DIR "${QV5_DEPS_DIR}/npm/node_modules/@duckdb/node-bindings-linux-x64")
set(QV5_DUCKDB_INCLUDE_DIR "${QV5_DEPS_DIR}/npm/node_modules/duckdb/src/duckdb/src/include")
if(NOT EXISTS "${QV5_DUCKDB_INCLUDE_DIR}/duckdb.h")
  qv5_interop_missing("${QV5_DUCKDB_INCLUDE_DIR}/duckdb.h")
endif()
qv5_imported_so(DuckDB::duckdb "${QV5_DUCKDB_LIB_DIR}/libduckdb.so" "${QV5_DUCKDB_INCLUDE_DIR}" "${QV5_DUCKDB_LIB_DIR}")

# The wheel must use the C++ ABI of this compiler (manylinux_2_28 wheels use
# the new std::string ABI, as g++ 12 does); a mismatch shows up as unresolved
# std::string symbols or a wrong result here rather than as crashes later.
if(NOT QV5_ARROW_ABI_CHECKED STREQUAL "${QV5_ARROW_LIB_DIR}")
  try_run(_qv5_abi_run _qv5_abi_compile
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/interop_checks/arrow_abi.cpp"
    CXX_STANDARD 20
    LINK_LIBRARIES Arrow::arrow
    COMPILE_OUTPUT_VARIABLE _qv5_abi_log
    RUN_OUTPUT_VARIABLE _qv5_abi_out)
  if(NOT _qv5_abi_compile OR NOT _qv5_abi_run EQUAL 0)
    message(STATUS "${_qv5_abi_log}${_qv5_abi_out}")
    message(FATAL_ERROR "pyarrow wheel: C++ ABI does not match this compiler")
  endif()
  set(QV5_ARROW_ABI_CHECKED "${QV5_ARROW_LIB_DIR}" CACHE INTERNAL "The Arrow whose C++ ABI matches the compiler")
endif()
