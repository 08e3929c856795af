// app/version.h -- the process-wide flags for the system release the server stands in for.
#pragma once

// Computed once before main and constant afterwards; tests may set either.
extern bool vista_or_later;
extern bool win8_or_later;

// True when the running system's version is at least major.minor with the given service pack.
bool version_at_least(unsigned major, unsigned minor, unsigned service_pack_major);

// Computes both flags, vista_or_later first.
void version_init();
