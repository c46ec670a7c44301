#pragma once

#include <cstdio>

// The machine's load average over the last minute: the figures of a run are only compared with
// others of a like load.
inline double loadAverage()
{
    double load = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    return load;
}
