// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace tolmo::host {

// Whether the machine has a GPU render node this user can use: a
// renderD* entry of `folder` that opens for reading and writing (a node
// the user may not open, outside the render group say, draws nothing).
// Without one the window draws with the CPU: WebKit's composited drawing
// would run through a software GL rasteriser, which stalls the page.
// Any thread; it only opens and closes the nodes.
bool has_gpu_render_node(const std::filesystem::path& folder = "/dev/dri");

}  // namespace tolmo::host
