// The native program has no system registry of its own: it finds clients in
// Wine prefixes with --find (UWineClients), and search mode's further look
// finds nothing here.
#include "UClientSearch.h"

namespace ashveil {

std::string FindInstalledClientFolder() {
  return std::string();
}

}  // namespace ashveil
