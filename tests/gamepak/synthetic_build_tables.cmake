# cmake -P: writes the test build's tables from TEMPLATE to OUTPUT, taking the
# retail identities from the synthetic images US_V77_IMAGE and US_V80_IMAGE.
# The digests are CMake's own, so the test build never trusts the code it
# tests to compute the values it is checked against.
foreach(var TEMPLATE US_V77_IMAGE US_V80_IMAGE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "synthetic_build_tables.cmake needs -D${var}=...")
  endif()
endforeach()
file(SHA256 "${US_V77_IMAGE}" ZUV_RETAIL_SHA256_US_V77)
file(SHA256 "${US_V80_IMAGE}" ZUV_RETAIL_SHA256_US_V80)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
