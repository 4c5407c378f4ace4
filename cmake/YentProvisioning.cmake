# The issuer's values (token USB ids, master key, maker verification keys, product tag) come from
# one issuer file, checked here at configure time and turned into generated headers:
#   generated/common/provisioned.h   target yent_provisioned     (every build)
#   generated/sim/issuer_secrets.h   target yent_issuer_secrets  (only when the file names the
#                                    maker's private keys, as a development issuer does)
# The file format is described in docs/issuer-file.md.

set(YENT_ISSUER_FILE "" CACHE FILEPATH
    "Issuer file with the token ids and keys; empty: a development issuer for the simulated token")

if(YENT_ISSUER_FILE STREQUAL "")
    set(_issuer_dir ${CMAKE_BINARY_DIR}/dev-issuer)
    set(_issuer_file ${_issuer_dir}/issuer.txt)
    # Generated once per build directory: a reconfigure keeps the keys the simulator was built with.
    if(NOT EXISTS ${_issuer_file})
        execute_process(
            COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/make-dev-issuer ${_issuer_dir}
            RESULT_VARIABLE _result ERROR_VARIABLE _error)
        if(NOT _result EQUAL 0)
            message(FATAL_ERROR "Generating a development issuer in ${_issuer_dir} failed: ${_error}")
        endif()
    endif()
    message(STATUS "Using a development issuer generated for the simulated token: ${_issuer_file}")
else()
    get_filename_component(_issuer_file "${YENT_ISSUER_FILE}" ABSOLUTE)
    if(NOT EXISTS ${_issuer_file})
        message(FATAL_ERROR "Issuer file ${_issuer_file} (YENT_ISSUER_FILE) does not exist.")
    endif()
endif()
get_filename_component(_issuer_base ${_issuer_file} DIRECTORY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_issuer_file})

function(_issuer_error key what)
    message(FATAL_ERROR "Issuer file ${_issuer_file}: ${key} ${what}")
endfunction()

# Reads the file into _issuer_<key> variables in the caller's scope.
set(_issuer_keys vendor_id product_id master_key maker_sm2_public_x maker_sm2_public_y
    maker_rsa_modulus maker_rsa_exponent product_tag maker_sm2_private_pem maker_rsa_private_pem)
file(STRINGS ${_issuer_file} _lines)
set(_line_number 0)
foreach(_line IN LISTS _lines)
    math(EXPR _line_number "${_line_number} + 1")
    string(REGEX REPLACE "#.*$" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "")
        continue()
    endif()
    if(NOT _line MATCHES "^([A-Za-z0-9_]+)[ \t]*=[ \t]*(.*)$")
        message(FATAL_ERROR "Issuer file ${_issuer_file}: line ${_line_number} is not 'key = value'")
    endif()
    set(_key ${CMAKE_MATCH_1})
    set(_value "${CMAKE_MATCH_2}")
    if(NOT _key IN_LIST _issuer_keys)
        _issuer_error(${_key} "(line ${_line_number}) is not a known key")
    endif()
    if(DEFINED _issuer_${_key})
        _issuer_error(${_key} "(line ${_line_number}) is given twice")
    endif()
    set(_issuer_${_key} "${_value}")
endforeach()

function(_issuer_require key)
    if(NOT DEFINED _issuer_${key} OR _issuer_${key} STREQUAL "")
        _issuer_error(${key} "is missing")
    endif()
endfunction()

# A 16-bit id written 0xXXXX, not zero; sets <key>_value to its decimal value.
function(_issuer_id key)
    _issuer_require(${key})
    if(NOT _issuer_${key} MATCHES "^0[xX][0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
        _issuer_error(${key} "must be a 16-bit hexadecimal number written 0xXXXX, not '${_issuer_${key}}'")
    endif()
    math(EXPR _number "${_issuer_${key}}")
    if(_number EQUAL 0)
        _issuer_error(${key} "must not be zero")
    endif()
    set(${key}_value ${_number} PARENT_SCOPE)
endfunction()

# Exactly <bytes> bytes in hexadecimal; sets <key>_bytes to a C initializer list.
function(_issuer_hex key bytes)
    _issuer_require(${key})
    set(_hex "${_issuer_${key}}")
    if(NOT _hex MATCHES "^[0-9A-Fa-f]+$")
        _issuer_error(${key} "must be hexadecimal digits only")
    endif()
    string(LENGTH "${_hex}" _digits)
    math(EXPR _want "${bytes} * 2")
    if(NOT _digits EQUAL _want)
        _issuer_error(${key} "must be ${bytes} bytes (${_want} hexadecimal digits), not ${_digits} digits")
    endif()
    string(TOLOWER "${_hex}" _hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " _list "${_hex}")
    string(REGEX REPLACE ", $" "" _list "${_list}")
    set(${key}_bytes "${_list}" PARENT_SCOPE)
    set(${key}_hex "${_hex}" PARENT_SCOPE)
endfunction()

_issuer_id(vendor_id)
_issuer_id(product_id)
_issuer_hex(master_key 16)
_issuer_hex(maker_sm2_public_x 32)
_issuer_hex(maker_sm2_public_y 32)
_issuer_hex(maker_rsa_modulus 128)
_issuer_hex(product_tag 12)

if(NOT maker_rsa_modulus_hex MATCHES "^[89a-f].*[13579bdf]$")
    _issuer_error(maker_rsa_modulus "is not an odd 1024-bit modulus (top bit set, big-endian)")
endif()
_issuer_require(maker_rsa_exponent)
if(NOT _issuer_maker_rsa_exponent MATCHES "^0[xX]0*[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[13579bdfBDF]$")
    _issuer_error(maker_rsa_exponent "must be an odd 32-bit hexadecimal number written 0x..., not '${_issuer_maker_rsa_exponent}'")
endif()
if(_issuer_maker_rsa_exponent MATCHES "^0[xX]0*1$")
    _issuer_error(maker_rsa_exponent "must be greater than 1")
endif()

set(YENT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

file(CONFIGURE OUTPUT ${YENT_GENERATED_DIR}/common/provisioned.h @ONLY CONTENT [=[
// The token issuer's values, generated at configure time from the issuer file. Do not edit.
#pragma once

#include <cstdint>

namespace yent::provisioned {

inline constexpr uint16_t kVendorId = @vendor_id_value@;
inline constexpr uint16_t kProductId = @product_id_value@;
inline constexpr uint8_t kMasterKey[16] = {@master_key_bytes@};
inline constexpr uint8_t kMakerSm2PublicX[32] = {@maker_sm2_public_x_bytes@};
inline constexpr uint8_t kMakerSm2PublicY[32] = {@maker_sm2_public_y_bytes@};
inline constexpr uint8_t kMakerRsaModulus[128] = {@maker_rsa_modulus_bytes@};
inline constexpr uint32_t kMakerRsaExponent = @_issuer_maker_rsa_exponent@;
inline constexpr uint8_t kProductTag[12] = {@product_tag_bytes@};

}  // namespace yent::provisioned
]=])

add_library(yent_provisioned INTERFACE)
target_include_directories(yent_provisioned INTERFACE ${YENT_GENERATED_DIR})

# A private key that is not the half of the public key in the file would make every simulated
# signature fail to verify, far from its cause: compare them here with the host's openssl.
function(_issuer_check_private_keys)
    find_program(YENT_HOST_OPENSSL openssl REQUIRED)
    execute_process(COMMAND ${YENT_HOST_OPENSSL} rsa -in ${maker_rsa_private_pem_path} -noout -modulus
        OUTPUT_VARIABLE _out RESULT_VARIABLE _result ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(TOLOWER "${_out}" _out)
    if(NOT _result EQUAL 0 OR NOT _out STREQUAL "modulus=${maker_rsa_modulus_hex}")
        _issuer_error(maker_rsa_private_pem "is not the private half of maker_rsa_modulus")
    endif()
    set(_der ${CMAKE_BINARY_DIR}/CMakeFiles/issuer-sm2-public.der)
    execute_process(COMMAND ${YENT_HOST_OPENSSL} pkey -in ${maker_sm2_private_pem_path} -pubout -outform DER
        -out ${_der} RESULT_VARIABLE _result ERROR_QUIET)
    if(_result EQUAL 0)
        file(READ ${_der} _point HEX)
        file(REMOVE ${_der})
        string(LENGTH "${_point}" _length)
        math(EXPR _start "${_length} - 128")
        string(SUBSTRING "${_point}" ${_start} 128 _point)
    endif()
    if(NOT _result EQUAL 0 OR NOT _point STREQUAL "${maker_sm2_public_x_hex}${maker_sm2_public_y_hex}")
        _issuer_error(maker_sm2_private_pem "is not the private half of maker_sm2_public_x and _y")
    endif()
endfunction()

# The maker's private keys, for the simulated token only.
if(DEFINED _issuer_maker_sm2_private_pem OR DEFINED _issuer_maker_rsa_private_pem)
    foreach(_key maker_sm2_private_pem maker_rsa_private_pem)
        _issuer_require(${_key})
        get_filename_component(_pem "${_issuer_${_key}}" ABSOLUTE BASE_DIR ${_issuer_base})
        if(NOT EXISTS ${_pem})
            _issuer_error(${_key} "names ${_pem}, which does not exist")
        endif()
        file(READ ${_pem} _text)
        if(NOT _text MATCHES "^-----BEGIN PRIVATE KEY-----\n[A-Za-z0-9+/=\n]+-----END PRIVATE KEY-----\n?$")
            _issuer_error(${_key} "names ${_pem}, which is not one PEM private key (PKCS #8, unencrypted)")
        endif()
        set(${_key}_text "${_text}")
        set(${_key}_path ${_pem})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pem})
    endforeach()
    _issuer_check_private_keys()

    file(CONFIGURE OUTPUT ${YENT_GENERATED_DIR}/sim/issuer_secrets.h @ONLY CONTENT [=[
// The maker's private keys of a development issuer, for the simulated token. Generated at
// configure time from the issuer file. Never linked into the library.
#pragma once

namespace yent::sim::issuer {

inline constexpr char kMakerSm2PrivatePem[] = R"PEM(@maker_sm2_private_pem_text@)PEM";
inline constexpr char kMakerRsaPrivatePem[] = R"PEM(@maker_rsa_private_pem_text@)PEM";

}  // namespace yent::sim::issuer
]=])
    add_library(yent_issuer_secrets INTERFACE)
    target_include_directories(yent_issuer_secrets INTERFACE ${YENT_GENERATED_DIR})
else()
    file(REMOVE ${YENT_GENERATED_DIR}/sim/issuer_secrets.h)
    message(STATUS "The issuer file names no maker private keys: the simulator and its tests are skipped.")
endif()
