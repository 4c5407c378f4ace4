# The static 32-bit libcrypto that scripts/setup builds into deps/openssl, as target yent_openssl.
set(YENT_OPENSSL_DIR ${YENT_DEPS_DIR}/openssl)
if(NOT EXISTS ${YENT_OPENSSL_DIR}/lib/libcrypto.a OR NOT EXISTS ${YENT_OPENSSL_DIR}/include/openssl/evp.h)
    message(FATAL_ERROR "No static libcrypto in ${YENT_OPENSSL_DIR}: run scripts/setup (./run build does).")
endif()

add_library(yent_openssl STATIC IMPORTED GLOBAL)
set_target_properties(yent_openssl PROPERTIES
    IMPORTED_LOCATION ${YENT_OPENSSL_DIR}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${YENT_OPENSSL_DIR}/include
    # What libcrypto itself calls on Windows: sockets for its BIO code, the certificate store,
    # the system random generator, the registry and its fatal-error message box.
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
