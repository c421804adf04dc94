#pragma once

// Confining the process that does the image work: after ConfineThisProcess it
// can read and seek any descriptor it holds, write only to the descriptors it
// was given, allocate memory (never executable), start threads and end
// itself. Opening a file for writing, creating, renaming or deleting a name,
// starting a program, a network socket and every other system call end the
// process with SIGSYS; a read-only open fails with EACCES (one decoder's
// thread pool asks the system how many processors there are).

// ConfineThisProcess sets no-new-privileges and installs the system-call
// filter for the calling process and all its future threads. Returns false,
// changing nothing, where that cannot be had (no seccomp in this kernel or
// build, or under qemu's user-mode emulation or valgrind, which refuse a
// guest's filter); the caller then goes on unconfined.
// `readable` and `writable` list the descriptors it may read and write.
bool ConfineThisProcess(const int* readable, int readable_count, const int* writable,
                        int writable_count);

// ConfinementWorksHere tells, from a short-lived child process, whether
// ConfineThisProcess succeeds on this system.
bool ConfinementWorksHere();
