# The MAVLink message catalogue (mavlink_introspect_gen.h/.cpp), generated at
# build time from the same definitions as the headers. The generator fails the
# build when the definitions differ from the message list in any way.
set(QUILLMERE_CATALOGUE_HEADER ${QUILLMERE_GEN_DIR}/mavlink_introspect_gen.h)
set(QUILLMERE_CATALOGUE_UNIT ${QUILLMERE_GEN_DIR}/mavlink_introspect_gen.cpp)
file(GLOB _quillmere_dialect_xml ${QUILLMERE_MAVLINK_XML_DIR}/*.xml)

add_custom_command(
  OUTPUT ${QUILLMERE_CATALOGUE_HEADER} ${QUILLMERE_CATALOGUE_UNIT}
  COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_catalogue.py
          --xml-dir ${QUILLMERE_MAVLINK_XML_DIR}
          --manifest ${CMAKE_CURRENT_SOURCE_DIR}/tools/catalogue_manifest.tsv
          --out-dir ${QUILLMERE_GEN_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_catalogue.py
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/catalogue_manifest.tsv
          ${_quillmere_dialect_xml}
          # The unit includes the generated C headers.
          ${QUILLMERE_MAVLINK_STAMP}
  COMMENT "Generating the MAVLink message catalogue"
  VERBATIM)
add_custom_target(quillmere_catalogue
  DEPENDS ${QUILLMERE_CATALOGUE_HEADER} ${QUILLMERE_CATALOGUE_UNIT})
add_dependencies(quillmere_catalogue quillmere_mavlink_headers)

# Compiled into quillmere_core (CMakeLists.txt); a source produced by a custom
# command in the same directory is regenerated before it is compiled.
set(QUILLMERE_CATALOGUE_SOURCES ${QUILLMERE_CATALOGUE_UNIT})
