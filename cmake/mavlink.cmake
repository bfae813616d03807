# MAVLink C headers and the message catalogue, both generated at build time
# from the message definitions bundled with the pinned pymavlink package.
set(QUILLMERE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(QUILLMERE_MAVLINK_DIR ${QUILLMERE_GEN_DIR}/mavlink)

execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import pymavlink, os; print(os.path.dirname(pymavlink.__file__)); print(pymavlink.__version__ if hasattr(pymavlink, '__version__') else '')"
  OUTPUT_VARIABLE _pymavlink_info
  RESULT_VARIABLE _pymavlink_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pymavlink_rc EQUAL 0)
  message(FATAL_ERROR "pymavlink is required to generate the MAVLink headers: pip install -r requirements-build.txt")
endif()
string(REPLACE "\n" ";" _pymavlink_info "${_pymavlink_info}")
list(GET _pymavlink_info 0 PYMAVLINK_DIR)
# Another folder of definitions (all.xml and the dialect files it includes)
# can be given instead; the catalogue's record of deviations must then match
# those definitions.
set(QUILLMERE_MAVLINK_XML_DIR ${PYMAVLINK_DIR}/dialects/v20 CACHE PATH
    "MAVLink message definitions the headers and the catalogue are generated from")

# The headers are needed at configure-independent points (readers.h includes
# mavlink_types.h), so they are produced by a custom command every target
# that compiles against them depends on.
# They depend on the definitions, as the catalogue does (cmake/catalogue.cmake):
# a changed pymavlink then regenerates both, never the catalogue alone over
# headers of the old definitions.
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
