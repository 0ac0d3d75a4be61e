# Instrumentation for the libFuzzer build: every library gets coverage hooks and the sanitizers; only the
# targets in fuzz/ link the fuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "TARNWICK_FUZZ needs clang++ 16 or newer (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
if(TARNWICK_SANITIZE)
  message(FATAL_ERROR "TARNWICK_FUZZ brings its own sanitizers; leave TARNWICK_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 hides <expected> unless __cpp_concepts is 202002. Clang 16 implements what that needs
# (conditionally trivial special members) but still reports 201907, so the figure is raised here.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
