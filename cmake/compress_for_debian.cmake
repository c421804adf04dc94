# Run by CPack on the staged files before it builds the package. The stripped
# programs lose the compiler's .comment section, as dh_strip does. Debian ships
# manual pages, changelogs and documents over 4 KB (here the README)
# compressed with `gzip -9n` (no name or time stamp inside, so the package is
# the same from one build to the next).
# `cmake --install` leaves them as they are.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(programs ${staged})
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS programs)
    # Only the compiled ones (kernpix-batch is a script).
    file(READ "${program}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    execute_process(COMMAND "${CPACK_KERNPIX_OBJCOPY}" --remove-section=.comment "${program}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "objcopy could not remove the .comment section of ${program}")
    endif()
endforeach()

list(FILTER staged INCLUDE REGEX "(/man/man[1-9]/[^/]+\\.[1-9]|/doc/[^/]+/(changelog|README\\.md))$")
foreach(file IN LISTS staged)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip could not compress ${file}")
    endif()
endforeach()
