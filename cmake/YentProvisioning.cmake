# The issuer's values (token USB ids, master key, maker verification keys, product tag) come from
# one issuer file, checked at configure time and turned into generated headers:
#   generated/common/IssuerValues.h   target yent_provisioned     (every build)
#   generated/sim/issuer_secrets.h    target yent_issuer_secrets  (only when the file names the
#                                     maker's private keys, as a development issuer does)
include(YentIssuerFile)

set(YENT_ISSUER_FILE "" CACHE FILEPATH
    "Issuer file with the token ids and keys; empty: a development issuer for the simulated token")

if(YENT_ISSUER_FILE STREQUAL "")
    set(_dev_issuer_dir ${CMAKE_BINARY_DIR}/dev-issuer)
    set(_issuer_path ${_dev_issuer_dir}/issuer.txt)
    # Generated once per build directory: a reconfigure keeps the keys the simulator was built with.
    if(NOT EXISTS ${_issuer_path})
        execute_process(
            COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/make-dev-issuer ${_dev_issuer_dir}
            RESULT_VARIABLE _result ERROR_VARIABLE _error)
        if(NOT _result EQUAL 0)
            message(FATAL_ERROR "Generating a development issuer in ${_dev_issuer_dir} failed: ${_error}")
        endif()
    endif()
    message(STATUS "Using a development issuer generated for the simulated token: ${_issuer_path}")
else()
    set(_issuer_path ${YENT_ISSUER_FILE})
endif()

yent_read_issuer_file(${_issuer_path})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_issuer_file})

set(YENT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

file(CONFIGURE OUTPUT ${YENT_GENERATED_DIR}/common/IssuerValues.h @ONLY CONTENT [=[
// The token issuer's values, generated at configure time from the issuer file. Do not edit.
#pragma once

#include <cstdint>

namespace yent::provisioned {

inline constexpr uint16_t kVendorId = @issuer_vendor_id@;
inline constexpr uint16_t kProductId = @issuer_product_id@;
inline constexpr uint8_t kMasterKey[16] = {@issuer_master_key_bytes@};
inline constexpr uint8_t kMakerSm2PublicX[32] = {@issuer_maker_sm2_public_x_bytes@};
inline constexpr uint8_t kMakerSm2PublicY[32] = {@issuer_maker_sm2_public_y_bytes@};
inline constexpr uint8_t kMakerRsaModulus[128] = {@issuer_maker_rsa_modulus_bytes@};
inline constexpr uint32_t kMakerRsaExponent = @issuer_rsa_exponent@;
inline constexpr uint8_t kProductTag[12] = {@issuer_product_tag_bytes@};

}  // namespace yent::provisioned
]=])

add_library(yent_provisioned INTERFACE)
target_include_directories(yent_provisioned INTERFACE ${YENT_GENERATED_DIR})

if(issuer_has_private_keys)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${issuer_maker_sm2_private_pem} ${issuer_maker_rsa_private_pem})
    file(READ ${issuer_maker_sm2_private_pem} issuer_sm2_pem_text)
    file(READ ${issuer_maker_rsa_private_pem} issuer_rsa_pem_text)
    file(CONFIGURE OUTPUT ${YENT_GENERATED_DIR}/sim/issuer_secrets.h @ONLY CONTENT [=[
// The maker's private keys of a development issuer, for the simulated token. Generated at
// configure time from the issuer file. Never linked into the library.
#pragma once

namespace yent::sim::issuer {

inline constexpr char kMakerSm2PrivatePem[] = R"PEM(@issuer_sm2_pem_text@)PEM";
inline constexpr char kMakerRsaPrivatePem[] = R"PEM(@issuer_rsa_pem_text@)PEM";

}  // namespace yent::sim::issuer
]=])
    add_library(yent_issuer_secrets INTERFACE)
    target_include_directories(yent_issuer_secrets INTERFACE ${YENT_GENERATED_DIR})
else()
    file(REMOVE ${YENT_GENERATED_DIR}/sim/issuer_secrets.h)
    message(STATUS "The issuer file names no maker private keys: the simulator and its tests are skipped.")
endif()
