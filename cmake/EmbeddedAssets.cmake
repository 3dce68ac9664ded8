# The embedded web front end: a host tool packs every file of frontend/dist
# (Brotli-compressed, with the SHA-256 sources of its scripts) into a
# generated source of the application library. Adding, removing or changing
# a file there rebuilds the table.
# It hashes through the application's one SHA-256 (built into the tool from
# its few sources, since the library itself needs the tool's output).
add_executable(zorva_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp
  ${CMAKE_SOURCE_DIR}/src/base/hash.cpp ${CMAKE_SOURCE_DIR}/src/base/encoding.cpp
  ${CMAKE_SOURCE_DIR}/src/base/crypto_init.cpp ${CMAKE_SOURCE_DIR}/src/base/ids.cpp
  ${CMAKE_SOURCE_DIR}/src/base/random.cpp)
target_include_directories(zorva_embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(zorva_embed_assets PRIVATE ${ZORVA_WARNINGS})
target_link_libraries(zorva_embed_assets PRIVATE zorva_expected PkgConfig::BROTLI PkgConfig::SODIUM PkgConfig::OPENSSL)

file(GLOB_RECURSE ZORVA_FRONTEND_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/dist/*)
set(ZORVA_EMBEDDED_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${ZORVA_EMBEDDED_ASSETS_SOURCE}
  COMMAND zorva_embed_assets ${CMAKE_SOURCE_DIR}/frontend/dist ${ZORVA_EMBEDDED_ASSETS_SOURCE}
  DEPENDS zorva_embed_assets ${ZORVA_FRONTEND_FILES}
  COMMENT "Packing the front end (frontend/dist)"
  VERBATIM)
target_sources(zorva PRIVATE ${ZORVA_EMBEDDED_ASSETS_SOURCE})
# Its own unit: the packed front end changes apart from the code beside it.
set_source_files_properties(${ZORVA_EMBEDDED_ASSETS_SOURCE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
