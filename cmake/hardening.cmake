# The hardening that Debian builds its own packages with (dpkg-buildflags on
# Debian 12), so that lintian finds nothing to note: a canary on the stack of
# every function with a local array, the checked variants of the C library's
# copying functions where the compiler knows the buffer's size (this needs
# optimization, so not in a Debug build), and relocations made read-only
# after start-up, with every symbol bound at start-up rather than on first
# call. The compiler makes position-independent executables by default.
# Instrumented builds go without: the sanitizers check the same things, and
# more precisely.

option(KERNPIX_HARDENING "Build with Debian's hardening flags" ON)

if(KERNPIX_HARDENING AND NOT KERNPIX_SANITIZE)
    add_compile_options(-fstack-protector-strong
                        "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(-Wl,-z,relro,-z,now)
endif()
