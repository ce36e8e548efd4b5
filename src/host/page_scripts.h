// SPDX-License-Identifier: MIT
#pragma once

namespace tolmo::host {

// Added to every page load before the page's own script runs.

// The call transport: window.__TOLMO_IPC__ with invoke(), callback handles
// for event listeners, and deliver(), which the host calls with the page's
// name and one slice of events: the JSON text of an array of
// [event, [[handler, listener id], ...], [payload, ...]] runs.
extern const char* const kIpcRuntimeScript;

// Links: a click on an "a" element with target "_blank" (or, for the window
// listener, with Control or Shift held) whose address is http, https,
// mailto or tel opens the address once in the system's handler instead of
// navigating the window.
extern const char* const kLinkScript;

}  // namespace tolmo::host
