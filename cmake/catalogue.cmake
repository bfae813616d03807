# The MAVLink message catalogue (mavlink_introspect_gen.h/.cpp), generated at
# build time from the same definitions as the headers.
set(QUILLMERE_CATALOGUE_SOURCES "")
