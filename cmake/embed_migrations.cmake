# Writes a C++ source that holds every migration file's exact bytes, so that the SQL text and
# therefore its checksum are fixed in the program. Called at build time with
#   -DOUTPUT=<file.cpp> -DMIGRATIONS_DIR=<dir>
file(GLOB files RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*.sql")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  if(NOT name MATCHES "^([0-9]+)_([A-Za-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration file name must be <version>_<words>.sql: ${name}")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  file(READ "${MIGRATIONS_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr char kSql${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {${version}LL, \"${description}\", std::string_view(kSql${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "")
  set(accessor "std::span<const Migration> embedded_migrations() { return {}; }")
else()
  set(table "${arrays}\nconstexpr Migration kMigrations[] = {\n${entries}};\n")
  set(accessor "std::span<const Migration> embedded_migrations() { return kMigrations; }")
endif()

set(content "// Generated from the files under migrations/ at build time; do not edit.
#include \"database/migrations.hpp\"

namespace quorvel::db {
namespace {

${table}
}  // namespace

${accessor}

}  // namespace quorvel::db
")

# Rewrite only on change, so an unchanged set of migrations does not trigger a recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT "${previous}" STREQUAL "${content}")
  file(WRITE "${OUTPUT}" "${content}")
endif()
