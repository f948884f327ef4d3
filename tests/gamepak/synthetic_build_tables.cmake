# cmake -P: writes the test build's tables from TEMPLATE to OUTPUT, taking the
# retail identities from the synthetic images US_V77_IMAGE and US_V80_IMAGE,
# and the known-mod rows from ROWS, keyed by the digests of the patched
# images VARIANT_IMAGES (each named after its variant).
# The digests are CMake's own, so the test build never trusts the code it
# tests to compute the values it is checked against.
foreach(var TEMPLATE US_V77_IMAGE US_V80_IMAGE ROWS VARIANT_IMAGES OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "synthetic_build_tables.cmake needs -D${var}=...")
  endif()
endforeach()
file(SHA256 "${US_V77_IMAGE}" ZUV_RETAIL_SHA256_US_V77)
file(SHA256 "${US_V80_IMAGE}" ZUV_RETAIL_SHA256_US_V80)
foreach(image IN LISTS VARIANT_IMAGES)
  get_filename_component(variant "${image}" NAME_WE)
  string(TOUPPER "ZUV_VARIANT_${variant}" key)
  string(REPLACE "-" "_" key "${key}")
  file(SHA256 "${image}" ${key})
endforeach()
file(READ "${ROWS}" rows)
string(CONFIGURE "${rows}" ZUV_KNOWN_MOD_ROWS @ONLY)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
