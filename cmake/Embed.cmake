# orvelo_embed(<target> <symbol> <file>)
# Places the bytes of <file> in the read-only data of <target> through the
# assembler's .incbin, without generating source from the file's content.
# C++ code sees them as `extern "C" const unsigned char <symbol>_begin[], <symbol>_end[];`.
# Section types are written %progbits: on ARM, @ starts a comment.
function(orvelo_embed target symbol file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S")
  file(WRITE "${asm}.in"
    "    .section .rodata.${symbol},\"a\"\n"
    "    .global ${symbol}_begin\n"
    "    .global ${symbol}_end\n"
    "    .balign 16\n"
    "${symbol}_begin:\n"
    "    .incbin \"@EMBED_FILE@\"\n"
    "${symbol}_end:\n"
    "    .byte 0\n")
  # ELF only: the object asks for no executable stack.
  if(NOT WIN32)
    file(APPEND "${asm}.in" "    .section .note.GNU-stack,\"\",%progbits\n")
  endif()
  set(EMBED_FILE "${file}")
  configure_file("${asm}.in" "${asm}" @ONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()
