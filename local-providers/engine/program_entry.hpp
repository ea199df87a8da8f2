// What the process launcher reads of a catalogue entry.
#pragma once

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/host/provider_host.hpp"

namespace orv {

host::ProviderProgramEntry program_entry(const ProviderEntry& entry);

}  // namespace orv
