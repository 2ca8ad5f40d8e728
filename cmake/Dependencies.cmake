# Every dependency comes from a Debian 12 package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(OLM REQUIRED IMPORTED_TARGET olm)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
# Image decoding, scaling and encoding for thumbnails, without GTK.
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
# Lottie animations (animated stickers), rendered into the app's pictures.
pkg_check_modules(RLOTTIE REQUIRED IMPORTED_TARGET rlottie)
# The message catalogue: plural rules, and the generator of its C++ accessors.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)
# Debian's interpreter: the generator needs nothing but its standard library.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python 3 for build-time generators")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Its .pc file links the core extensions (tables, strikethrough, autolinks) too.
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
# The window, the engine, the plug-ins and the application code.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0)
pkg_check_modules(HANDY REQUIRED IMPORTED_TARGET libhandy-1)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Media playback, and desktop notifications.
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)

# SQLCipher goes in statically, with its symbols kept out of the dynamic symbol
# table: libsoup loads the system SQLite, and the first sqlite3_* definition in
# the process would otherwise win and silently ignore the key pragma.
find_library(SQLCIPHER_STATIC NAMES libsqlcipher.a REQUIRED)
find_path(SQLCIPHER_INCLUDE_DIR sqlcipher/sqlite3.h REQUIRED)
add_library(sqlcipher_static INTERFACE)
target_include_directories(sqlcipher_static SYSTEM INTERFACE ${SQLCIPHER_INCLUDE_DIR}/sqlcipher)
target_compile_definitions(sqlcipher_static INTERFACE SQLITE_HAS_CODEC)
target_link_libraries(sqlcipher_static INTERFACE ${SQLCIPHER_STATIC} OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
target_link_options(sqlcipher_static INTERFACE "LINKER:--exclude-libs,libsqlcipher.a")

find_package(GTest REQUIRED)
