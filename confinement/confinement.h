#pragma once

// Confining the process that does the image work: after ConfineThisProcess it
// can read, seek and fstat only the descriptors it was given as readable,
// write only those given as writable, map memory that is anonymous and never
// executable, start threads (never a process or a namespace) and end
// itself. Looking a file up by name (stat, statx) and a read-only open fail
// with EACCES (one decoder's thread pool asks the system how many processors
// there are), advice to the memory manager other than what glibc gives fails
// with EINVAL; every other system call, and each of these on another
// descriptor or with other flags, ends the process with SIGSYS.
// confinement_linux.cpp has it on Linux (x86-64, AArch64), confinement_none.cpp
// where the build has none; CMake chooses (KERNPIX_SECCOMP).

// ConfineThisProcess sets no-new-privileges and installs the system-call
// filter for the calling process and all its future threads. Returns false,
// changing nothing, only where the system offers no filter: the kernel or
// an emulator answers EINVAL or ENOSYS (no seccomp in this kernel, qemu's
// user-mode emulation, valgrind), or the build has no confinement; the
// caller then goes on unconfined. Never returns unconfined otherwise: should
// the filter not be made (a negative descriptor, a fault in its rules) or
// the kernel refuse it for another reason, it says why on standard error
// and aborts, so the work never runs unconfined where a filter can be had.
// `readable` and `writable` list the descriptors it may read and write.
bool ConfineThisProcess(const int* readable, int readable_count, const int* writable,
                        int writable_count);

// ConfinementWorksHere tells, from a short-lived child process, whether
// ConfineThisProcess succeeds on this system.
bool ConfinementWorksHere();
