// What the kernel says about a process: memory, descriptors, threads,
// children, CPU time. Read from /proc.
#pragma once

#include <sys/types.h>

struct ProcessReadings {
    long rssKb = 0;
    long descriptors = 0;
    long threads = 0;
    long children = 0;
    long zombies = 0; // among the children
};

ProcessReadings ReadProcess(pid_t pid);

// User plus system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid);
