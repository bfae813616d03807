# MAVLink C headers and the message catalogue, both generated at build time
# from the MAVLink message definitions vendored in third_party/mavlink. The
# headers are written by pymavlink's C generator (pymavlink is a build
# requirement; its own bundled definitions are not used).
set(QUILLMERE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(QUILLMERE_MAVLINK_DIR ${QUILLMERE_GEN_DIR}/mavlink)

execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import pymavlink.generator.mavgen"
  RESULT_VARIABLE _pymavlink_rc
  OUTPUT_QUIET ERROR_QUIET)
if(NOT _pymavlink_rc EQUAL 0)
  message(FATAL_ERROR "pymavlink is required to generate the MAVLink headers: pip install -r requirements-build.txt")
endif()
# Another folder of definitions (all.xml and the dialect files it includes)
# can be given instead; it must then carry exactly the listed messages
# (tools/catalogue_manifest.tsv).
set(QUILLMERE_MAVLINK_XML_DIR
    ${CMAKE_CURRENT_SOURCE_DIR}/third_party/mavlink/message_definitions/v1.0 CACHE PATH
    "MAVLink message definitions the headers and the catalogue are generated from")

# The headers are needed at configure-independent points (readers.h includes
# mavlink_types.h), so they are produced by a custom command every target
# that compiles against them depends on.
# They depend on the definitions, as the catalogue does (cmake/catalogue.cmake):
# changed definitions regenerate both, never the catalogue alone over headers
# of the old definitions.
set(QUILLMERE_MAVLINK_STAMP ${QUILLMERE_MAVLINK_DIR}/common/mavlink.h)
file(GLOB _quillmere_mavlink_xml ${QUILLMERE_MAVLINK_XML_DIR}/*.xml)
add_custom_command(
  OUTPUT ${QUILLMERE_MAVLINK_STAMP}
  COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_mavlink_headers.py
          ${QUILLMERE_MAVLINK_DIR} ${QUILLMERE_MAVLINK_XML_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_mavlink_headers.py ${_quillmere_mavlink_xml}
  COMMENT "Generating MAVLink C headers"
  VERBATIM)
add_custom_target(quillmere_mavlink_headers DEPENDS ${QUILLMERE_MAVLINK_STAMP})
