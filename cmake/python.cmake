# The Python extension module Quillmere: the Cython binding in src/binding/pyinterop.pyx
# compiled to C++ at build time and linked with the native core.
find_package(Python COMPONENTS Interpreter Development.Module REQUIRED)

set(QUILLMERE_PYX ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/pyinterop.pyx)
# The binding's parts (one .pxi per concern, included by pyinterop.pyx).
file(GLOB QUILLMERE_PXI CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/*.pxi)
set(QUILLMERE_PYX_DEPS
  ${QUILLMERE_PXI}
  ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/pyinterop.pxd
  ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/pyinterop_errors.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/pyinterop_fill.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/core/tables/tables.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/core/arrow/arrow_c.h)
set(QUILLMERE_PYX_CPP ${CMAKE_CURRENT_BINARY_DIR}/pyinterop.cpp)

add_custom_command(
  OUTPUT ${QUILLMERE_PYX_CPP}
  COMMAND ${Python_EXECUTABLE} -m cython --cplus -3 --module-name Quillmere
          -I ${CMAKE_CURRENT_SOURCE_DIR}/src/binding -I ${CMAKE_CURRENT_SOURCE_DIR}/src/core
          -o ${QUILLMERE_PYX_CPP} ${QUILLMERE_PYX}
  DEPENDS ${QUILLMERE_PYX} ${QUILLMERE_PYX_DEPS}
  COMMENT "Cythonizing pyinterop.pyx"
  VERBATIM)

Python_add_library(Quillmere MODULE WITH_SOABI ${QUILLMERE_PYX_CPP})
target_link_libraries(Quillmere PRIVATE quillmere_core)
target_include_directories(Quillmere PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/binding)
# Cython's generated code is not held to the core's warning set.
target_compile_options(Quillmere PRIVATE -Wno-unused-function)

# Quillmere.__version__ is the version written in pyproject.toml, which
# scikit-build-core hands to CMake; it is kept nowhere else.
if(DEFINED SKBUILD_PROJECT_VERSION_FULL)
  set(QUILLMERE_VERSION "${SKBUILD_PROJECT_VERSION_FULL}")
elseif(DEFINED SKBUILD_PROJECT_VERSION)
  set(QUILLMERE_VERSION "${SKBUILD_PROJECT_VERSION}")
else()
  message(FATAL_ERROR "The Python module is built through scikit-build-core (pip install .), "
                      "which supplies the project version")
endif()
target_compile_definitions(Quillmere PRIVATE QUILLMERE_VERSION="${QUILLMERE_VERSION}")

install(TARGETS Quillmere LIBRARY DESTINATION .)
# One stub, installed twice: beside the module, and as the PEP 561 stub package
# that mypy looks for (it ignores a stub beside a top-level extension module).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/Quillmere.pyi DESTINATION .)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/src/binding/Quillmere.pyi
        DESTINATION Quillmere-stubs RENAME __init__.pyi)

# The MAVLink tables of the Python packages (enumeration names, units),
# generated from the same definitions as the catalogue and installed into the
# flight facts' package beside its own sources.
set(QUILLMERE_CLI_TABLES ${CMAKE_CURRENT_BINARY_DIR}/flight/_mavlink.py)
add_custom_command(
  OUTPUT ${QUILLMERE_CLI_TABLES}
  COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_cli_tables.py
          --xml-dir ${QUILLMERE_MAVLINK_XML_DIR} --out ${QUILLMERE_CLI_TABLES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_cli_tables.py
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_catalogue.py
          ${_quillmere_dialect_xml}
  COMMENT "Generating the Python packages' MAVLink tables"
  VERBATIM)
add_custom_target(quillmere_cli_tables ALL DEPENDS ${QUILLMERE_CLI_TABLES})
install(FILES ${QUILLMERE_CLI_TABLES} DESTINATION quillmere_flight)

# The flight checks' mode names (vehicle -> mode number -> name), generated
# from the vendored ardupilotmega.xml and installed into their package beside
# its own sources.
set(QUILLMERE_FLIGHT_MODES ${CMAKE_CURRENT_BINARY_DIR}/flight/_modes.py)
add_custom_command(
  OUTPUT ${QUILLMERE_FLIGHT_MODES}
  COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_flight_modes.py
          --xml-dir ${QUILLMERE_MAVLINK_XML_DIR} --out ${QUILLMERE_FLIGHT_MODES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_flight_modes.py
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_catalogue.py
          ${_quillmere_dialect_xml}
  COMMENT "Generating the flight-mode names"
  VERBATIM)
add_custom_target(quillmere_flight_modes ALL DEPENDS ${QUILLMERE_FLIGHT_MODES})
install(FILES ${QUILLMERE_FLIGHT_MODES} DESTINATION quillmere_flight)

# The report page's plotting script, vendored whole with its licence, goes
# into the report's package so that writing a page needs no plotting package.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/third_party/plotly.js/plotly.min.js
              ${CMAKE_CURRENT_SOURCE_DIR}/third_party/plotly.js/LICENSE.txt
        DESTINATION quillmere_report)

# The viewer's map script, vendored whole with its licence (Debian's
# libjs-leaflet), goes into the viewer's package so that the page it serves
# needs nothing from outside.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/third_party/leaflet/leaflet.min.js
              ${CMAKE_CURRENT_SOURCE_DIR}/third_party/leaflet/leaflet.css
              ${CMAKE_CURRENT_SOURCE_DIR}/third_party/leaflet/LICENSE
        DESTINATION quillmere_cli/viewer)
