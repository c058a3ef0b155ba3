# Resources of Pelmora.exe: the manifest (resource type 24) and the message table.
# Included from service/CMakeLists.txt on Windows only.
include(${PROJECT_SOURCE_DIR}/cmake/MessageTable.cmake)
pelmora_message_resources(Pelmora ${CMAKE_CURRENT_SOURCE_DIR}/res/Pelmora.rc
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/res/Pelmora.manifest)
