# The objects behind the interface's handles and the process-wide device manager.
add_library(yent_skf_objects STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ApplicationObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ApplicationObjectFiles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContainerObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContainerObjectCrypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceObjectCrypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MacKeyObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PublicKeyBlobs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SymKeyObject.cpp
    ${CMAKE_CURRENT_LIST_DIR}/YentManager.cpp
)
target_include_directories(yent_skf_objects PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(yent_skf_objects PUBLIC yent_core yent_ui yent_softcrypto yent_common)
