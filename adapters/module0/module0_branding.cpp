// Branding table of adapter module 0: the names its adapters are shown by. None of the
// module's device IDs is in the identity table yet, so the table has no rows.
#include "kopstrings.h"

constinit const std::span<const KOP_BRANDING_ROW> Global_Module0AdapterLookupTable{};
