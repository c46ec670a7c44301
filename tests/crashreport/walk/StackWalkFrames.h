#pragma once
// Three nested functions (f calls g calls h calls the probe), built twice: once without
// optimisation and once with -O2, so the walker is tried on both kinds of frames. C names, so
// that a test can look for them as they stand.

using TWalkProbe = int (*)(void *Arg);

extern "C" {
int WalkF_O0(TWalkProbe Probe, void *Arg);
int WalkG_O0(TWalkProbe Probe, void *Arg);
int WalkH_O0(TWalkProbe Probe, void *Arg);
int WalkF_O2(TWalkProbe Probe, void *Arg);
int WalkG_O2(TWalkProbe Probe, void *Arg);
int WalkH_O2(TWalkProbe Probe, void *Arg);
// Depth calls of itself, then the probe.
int WalkRecurse_O0(int Depth, TWalkProbe Probe, void *Arg);
int WalkRecurse_O2(int Depth, TWalkProbe Probe, void *Arg);
}
