if(NIMBREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NIMBREL_TSAN)
  if(NIMBREL_SANITIZE)
    message(FATAL_ERROR "NIMBREL_TSAN and NIMBREL_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns at every fence in Asio's headers that the checker does not model them;
  # the warning is about those headers, and repeated per handler it buries real output.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
