/*
 * Holds the process-wide host pointer, null until KopSetHost installs one.
 */
#include "freebsdhost_i.h"

namespace {
KopHost* CurrentHost = nullptr;
}

KopHost* KopGetHost() { return CurrentHost; }

void KopSetHost(KopHost* host) { CurrentHost = host; }
