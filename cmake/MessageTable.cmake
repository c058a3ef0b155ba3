# Windows resources with the event-log message table of service/res/Pelmora.mc: a program or
# library that carries it is its own event-log message file, each message being only its
# insertion string "%1", so an entry shows exactly the text that was reported.
#   pelmora_message_resources(TARGET RC_FILE [DEPENDS more inputs of RC_FILE...])
# compiles the table and RC_FILE (which files PelmoraMessages.bin as its MESSAGETABLE) into the
# target's sources.
function(pelmora_message_resources target rc_file)
  cmake_parse_arguments(PARSE_ARGV 2 R "" "" "DEPENDS")
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/res-${target})
  file(MAKE_DIRECTORY ${bin})
  set(mc_source ${PROJECT_SOURCE_DIR}/service/res/Pelmora.mc)
  # Each message is "%1" and the line break that ends it in the source. The message compiler
  # copies that line break as it finds it, and a message-table text ends with CR LF, so it
  # reads a copy with CR LF line ends whatever the checkout has.
  file(READ ${mc_source} mc)
  string(REPLACE "\r\n" "\n" mc "${mc}")
  string(REPLACE "\n" "\r\n" mc "${mc}")
  file(WRITE ${bin}/Pelmora.mc.tmp "${mc}")
  configure_file(${bin}/Pelmora.mc.tmp ${bin}/Pelmora.mc COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mc_source})

  find_program(PELMORA_WINDMC NAMES ${CMAKE_MC_COMPILER} x86_64-w64-mingw32-windmc windmc REQUIRED)
  find_program(PELMORA_WINDRES NAMES ${CMAKE_RC_COMPILER} x86_64-w64-mingw32-windres windres REQUIRED)
  # -A: narrow texts, as the programs report narrow strings.
  add_custom_command(
    OUTPUT ${bin}/PelmoraMessages.bin
    COMMAND ${PELMORA_WINDMC} -A -r ${bin} -h ${bin} ${bin}/Pelmora.mc
    DEPENDS ${bin}/Pelmora.mc
    WORKING_DIRECTORY ${bin}
    COMMENT "Compiling the message table of ${target}"
    VERBATIM)
  get_filename_component(rc_dir ${rc_file} DIRECTORY)
  add_custom_command(
    OUTPUT ${bin}/${target}_res.o
    COMMAND ${PELMORA_WINDRES} -O coff -I ${rc_dir} -I ${bin} -i ${rc_file} -o ${bin}/${target}_res.o
    DEPENDS ${rc_file} ${R_DEPENDS} ${bin}/PelmoraMessages.bin
    WORKING_DIRECTORY ${bin}
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${bin}/${target}_res.o)
endfunction()
