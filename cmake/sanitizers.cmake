# Instrumented builds: sanitizers for the program and its tests, and clang's
# libFuzzer for the fuzz targets in tests/fuzz.

option(KERNPIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KERNPIX_FUZZ "Build the libFuzzer targets (clang only; implies KERNPIX_SANITIZE)" OFF)

if(KERNPIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KERNPIX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
    endif()
    # For this configure only: the cache keeps the developer's own choice, so
    # that the folder builds unsanitized (and hardened) again once
    # KERNPIX_FUZZ is turned off.
    set(KERNPIX_SANITIZE ON)
    # Coverage feedback for everything the targets link; the targets themselves
    # add -fsanitize=fuzzer, which brings libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KERNPIX_SANITIZE)
    # Stop at the first report: a finding must fail the run, not scroll past.
    set(KERNPIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                                -fno-omit-frame-pointer)
    add_compile_options(${KERNPIX_SANITIZER_FLAGS} -g)
    add_link_options(${KERNPIX_SANITIZER_FLAGS})
    # Lets tests skip what cannot work under sanitizers (address-space limits).
    add_compile_definitions(KERNPIX_SANITIZED)
endif()
