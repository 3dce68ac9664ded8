# The workspace store (larkel_storage) and the record types shared across the
# package (larkel_core). Included by this package's CMakeLists.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LARKEL_SQLITE REQUIRED IMPORTED_TARGET sqlite3)

file(GLOB LARKEL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/larkel_core/*.cpp)
add_library(larkel_core STATIC ${LARKEL_CORE_SOURCES})
target_include_directories(larkel_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_options(larkel_core PRIVATE ${ZORVA_WARNINGS})
target_link_libraries(larkel_core PUBLIC zorva_expected Threads::Threads)

file(GLOB_RECURSE LARKEL_STORAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/src/larkel_storage/*.cpp)
add_library(larkel_storage STATIC ${LARKEL_STORAGE_SOURCES})
target_include_directories(larkel_storage
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_compile_options(larkel_storage PRIVATE ${ZORVA_WARNINGS})
target_link_libraries(larkel_storage PUBLIC larkel_core PkgConfig::LARKEL_SQLITE)
