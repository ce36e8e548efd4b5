// SPDX-License-Identifier: MIT
#include "host/render_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace tolmo::host {

// Without a GPU render node, WebKit's composited drawing runs through a
// software GL rasteriser: the page stalls for a fifth of a second whenever
// it needs a new kind of layer (shaders compiled on the CPU), and frames stop
// for several hundred milliseconds while other work keeps the processor busy.
// WebKit's own CPU drawing keeps frames coming on such machines.
bool has_gpu_render_node(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Read-write, as the GL driver opens it; a directory or a dangling
    // link fails here too.
    int node = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (node < 0) continue;
    ::close(node);
    return true;
  }
  return false;
}

}  // namespace tolmo::host
